// Object records of the signing server and the two listing calls
// ("api/getobjects", "api/getchain") with their reply reading.
#include "hsmapi_internal.h"

#include "errors.h"
#include "handle.h"
#include "textutil.h"
#include "trace.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Turns the JSON replies to two listing requests into doubly linked lists of HsmObject records,
// and frees such records. Each public call checks its arguments, builds a request body and goes
// through PostObjectRequest, which names ProcessHsmGetObjectsResponse as the reply handler. That
// handler tokenizes the body and lets ObjectReplyReader walk the tokens. The reader makes one
// zeroed record per list entry and fills it through tables that pair JSON names with fields and
// conversions. The records hang on the response until a successful call moves the list to its
// caller, who releases it with FreeHsmObjectList.
constexpr const char *kCtxGetObjects = "DadAraApiGetObjects";
constexpr const char *kCtxGetChain = "DadAraApiGetCertificateChain";
constexpr const char *kPathGetObjects = "api/getobjects";
constexpr const char *kPathGetChain = "api/getchain";

// Takes the pointer by reference so that the owner's field is cleared too; a repeated call then
// frees null, which does nothing.
void FreeBytes(unsigned char *&p)
{
    free(p);
    p = nullptr;
}

void FreeText(char *&p)
{
    free(p);
    p = nullptr;
}

// --- Member tables -------------------------------------------------------------

enum class Kind {
    Text,      // JSON-unescaped text; null leaves it empty
    AnyText,   // the value's text whatever its kind
    Bytes,     // Base64, 64-bit length
    Bytes32,   // Base64, 32-bit length
    Flag,      // 1 when exactly true
    Unsigned,  // decimal, read unsigned, kept in 32 bits
    Signed,    // decimal, read signed, kept in 32 bits
    Signed64,  // decimal, read signed
};

// One table row. The pointers are untyped, so the compiler cannot check them against kind: Store
// casts value to what the kind implies, and length to uint64_t for Bytes but uint32_t for Bytes32.
// A new row must match the field's real width, or the store writes past it or fills only part of
// it.
struct Field {
    const char *name;
    Kind kind;
    void *value;
    void *length = nullptr;
};

// A decimal number from a token's text (a string or a primitive); 0 when it
// is not one.
template <class T>
T Number(const char *json, const jsmntok_t &t)
{
    T v = 0;
    if (t.type != JSMN_STRING && t.type != JSMN_PRIMITIVE)
        return 0;
    const char *first = json + t.start;
    // The error result is not looked at because from_chars leaves v at 0 when there are no leading
    // digits or the number does not fit T. It stops at the first other character, so "12x" gives
    // 12, and a minus sign is accepted only for a signed T: "-5" read as uint64_t gives 0.
    std::from_chars(first, first + JsmnTokenLength(t), v);
    return v;
}

// Stores one value; false when memory ran out.
bool Store(const Field &f, const char *json, const jsmntok_t &t)
{
    switch (f.kind) {
    case Kind::Text:
        return HsmApiCopyText(json, t, static_cast<char **>(f.value));
    case Kind::AnyText:
        return HsmApiCopyAnyText(json, t, static_cast<char **>(f.value));
    case Kind::Bytes:
        return HsmApiCopyBase64(json, t, static_cast<unsigned char **>(f.value), static_cast<uint64_t *>(f.length));
    case Kind::Bytes32: {
        auto **bytes = static_cast<unsigned char **>(f.value);
        // Decoded into locals because HsmApiCopyBase64 writes a 64-bit length; given the 32-bit
        // field directly, it would overwrite the four bytes behind it.
        uint64_t n = 0;
        unsigned char *decoded = nullptr;
        if (!HsmApiCopyBase64(json, t, &decoded, &n))
            return false;
        if (n > UINT32_MAX) {  // cannot be kept with its length
            free(decoded);
            decoded = nullptr;
            // An oversized value becomes an empty one and the function still returns true, since
            // false means out of memory and would drop the whole record.
            n = 0;
        }
        // Releases the value of an earlier member with the same name; in a fresh record this is
        // null.
        free(*bytes);
        *bytes = decoded;
        *static_cast<uint32_t *>(f.length) = static_cast<uint32_t>(n);
        return true;
    }
    case Kind::Flag:
        *static_cast<uint32_t *>(f.value) = HsmApiTokenIsTrue(json, t) ? 1 : 0;
        return true;
    // Parsed in 64 bits and then cut to the low 32, so 4294967297 is kept as 1. The signed kind
    // below does the same: "-1" ends up as 0xFFFFFFFF.
    case Kind::Unsigned:
        *static_cast<uint32_t *>(f.value) = static_cast<uint32_t>(Number<uint64_t>(json, t));
        return true;
    case Kind::Signed:
        *static_cast<uint32_t *>(f.value) = static_cast<uint32_t>(Number<int64_t>(json, t));
        return true;
    case Kind::Signed64:
        *static_cast<int64_t *>(f.value) = Number<int64_t>(json, t);
        return true;
    }
    return true;
}

// Offers a member to a table: 1 stored, 0 not in the table, -1 out of memory.
template <size_t N>
int StoreMember(const Field (&table)[N], std::string_view name, const char *json, const jsmntok_t &t)
{
    for (const Field &f : table) {
        // Names are compared whole and with case, so the "WrapWithTrusted " row matches only when
        // the blank is there. The first matching row ends the search.
        if (name != f.name)
            continue;
        return Store(f, json, t) ? 1 : -1;
    }
    return 0;
}

// The part to fill is chosen by cls, the class of the list being read, and not by o->ObjectType,
// which may come later among the members or contradict the list. A name outside the chosen table
// gives 0 and is ignored: "Value" is stored for certificates and public keys, but not for private
// or secret keys.
int StoreClassMember(HsmObject *o, uint32_t cls, std::string_view name, const char *json, const jsmntok_t &t)
{
    switch (cls) {
    case HSM_CLASS_CERTIFICATE: {
        HsmCertificatePart &c = o->Certificate;
        const Field table[] = {
            {"CACert", Kind::Flag, &c.CACert},
            {"Trusted", Kind::Flag, &c.Trusted},
            {"Value", Kind::Bytes, &c.Value, &c.ValueLength},
            {"CheckValue", Kind::Bytes, &c.CheckValue, &c.CheckValueLength},
            {"StartDate", Kind::AnyText, &c.StartDate},
            {"EndDate", Kind::AnyText, &c.EndDate},
            {"Subject", Kind::Bytes, &c.Subject, &c.SubjectLength},
            {"Issuer", Kind::Bytes, &c.Issuer, &c.IssuerLength},
            {"TargetStore", Kind::Text, &c.TargetStore},
        };
        return StoreMember(table, name, json, t);
    }
    case HSM_CLASS_PUBLIC_KEY: {
        HsmPublicKeyPart &k = o->PublicKey;
        const Field table[] = {
            {"KeyType", Kind::Unsigned, &k.KeyType},
            {"Derive", Kind::Flag, &k.Derive},
            {"Local", Kind::Flag, &k.Local},
            {"Encrypt", Kind::Flag, &k.Encrypt},
            {"Verify", Kind::Flag, &k.Verify},
            {"VerifyRecover", Kind::Flag, &k.VerifyRecover},
            {"Wrap", Kind::Flag, &k.Wrap},
            {"Bits", Kind::Signed, &k.Bits},
            {"Modulus", Kind::Bytes32, &k.Modulus, &k.ModulusLength},
            {"Exponent", Kind::Bytes32, &k.Exponent, &k.ExponentLength},
            {"Curve", Kind::Text, &k.Curve},
            {"Params", Kind::Bytes, &k.Params, &k.ParamsLength},
            {"ECPoint", Kind::Bytes, &k.ECPoint, &k.ECPointLength},
            {"Value", Kind::Bytes, &k.Value, &k.ValueLength},
            {"ParameterSet", Kind::Signed64, &k.ParameterSet},
        };
        return StoreMember(table, name, json, t);
    }
    case HSM_CLASS_PRIVATE_KEY: {
        HsmPrivateKeyPart &k = o->PrivateKey;
        const Field table[] = {
            {"KeyType", Kind::Unsigned, &k.KeyType},
            {"Derive", Kind::Flag, &k.Derive},
            {"Local", Kind::Flag, &k.Local},
            {"Sensitive", Kind::Flag, &k.Sensitive},
            {"Decrypt", Kind::Flag, &k.Decrypt},
            {"Sign", Kind::Flag, &k.Sign},
            {"SignRecover", Kind::Flag, &k.SignRecover},
            {"Unwrap", Kind::Flag, &k.Unwrap},
            {"Extractable", Kind::Flag, &k.Extractable},
            {"AlwaysSensitive", Kind::Flag, &k.AlwaysSensitive},
            {"NeverExtractable", Kind::Flag, &k.NeverExtractable},
            {"Bits", Kind::Signed, &k.Bits},
            {"Modulus", Kind::Bytes32, &k.Modulus, &k.ModulusLength},
            {"Exponent", Kind::Bytes32, &k.Exponent, &k.ExponentLength},
            {"Curve", Kind::Text, &k.Curve},
            {"ParameterSet", Kind::Signed64, &k.ParameterSet},
        };
        return StoreMember(table, name, json, t);
    }
    // This table has no text or byte rows, so the secret key part owns no memory and FreeHsmObject
    // has nothing to release for it. A row of such a kind would need a matching free there.
    case HSM_CLASS_SECRET_KEY: {
        HsmSecretKeyPart &k = o->SecretKey;
        const Field table[] = {
            {"KeyType", Kind::Unsigned, &k.KeyType},
            {"Derive", Kind::Flag, &k.Derive},
            {"Local", Kind::Flag, &k.Local},
            {"Sensitive", Kind::Flag, &k.Sensitive},
            {"Encrypt", Kind::Flag, &k.Encrypt},
            {"Decrypt", Kind::Flag, &k.Decrypt},
            {"Sign", Kind::Flag, &k.Sign},
            {"Verify", Kind::Flag, &k.Verify},
            {"Wrap", Kind::Flag, &k.Wrap},
            {"Unwrap", Kind::Flag, &k.Unwrap},
            {"Extractable", Kind::Flag, &k.Extractable},
            {"AlwaysSensitive", Kind::Flag, &k.AlwaysSensitive},
            {"NeverExtractable", Kind::Flag, &k.NeverExtractable},
            // The server spells this member with a trailing blank.
            {"WrapWithTrusted ", Kind::Flag, &k.WrapWithTrusted},
        };
        return StoreMember(table, name, json, t);
    }
    default:
        return 0;
    }
}

// The members every object has. "Handle" goes to both handle fields.
int StoreCommonMember(HsmObject *o, std::string_view name, const char *json, const jsmntok_t &t)
{
    // Handled outside the table because a row can name only one target field.
    if (name == "Handle") {
        o->Handle = o->ServerHandle = Number<uint64_t>(json, t);
        return 1;
    }
    const Field table[] = {
        {"ObjectType", Kind::Signed, &o->ObjectType},
        {"EnvironmentType", Kind::Signed, &o->EnvironmentType},
        {"Label", Kind::Text, &o->Label},
        {"KeyId", Kind::Text, &o->KeyId},
        {"KeyContext", Kind::Text, &o->KeyContext},
        {"CreatedOn", Kind::Text, &o->CreatedOn},
        {"Id", Kind::Bytes, &o->Id, &o->IdLength},
        {"Authentication", Kind::Flag, &o->Authentication},
        {"Signing", Kind::Flag, &o->Signing},
        {"Encipherment", Kind::Flag, &o->Encipherment},
        {"Token", Kind::Flag, &o->Token},
        {"Private", Kind::Flag, &o->Private},
        {"Modifiable", Kind::Flag, &o->Modifiable},
        {"Copyable", Kind::Flag, &o->Copyable},
        {"Pending", Kind::Flag, &o->Pending},
    };
    return StoreMember(table, name, json, t);
}

// The reverse of ListClass, used for trace text. The default stands for secret keys, the one
// remaining class that the reader passes in.
const char *ListName(uint32_t cls)
{
    switch (cls) {
    case HSM_CLASS_CERTIFICATE: return "Certificates";
    case HSM_CLASS_PUBLIC_KEY: return "PublicKeys";
    case HSM_CLASS_PRIVATE_KEY: return "PrivateKeys";
    default: return "SecretKeys";
    }
}

// --- Reading a reply -------------------------------------------------------------

class ObjectReplyReader {
public:
    // Borrows the text and the tokens; both must outlive the reader, because tokens are only
    // offsets into the text.
    ObjectReplyReader(const char *json, const jsmntok_t *tokens, int count) : json_(json), t_(tokens), n_(count) {}

    // Walks the flat token array, where a key is followed by its value and a container by its
    // contents. For {"Success":true,"PrivateKeys":[{"Handle":7}]} the root is token 0 with size 2.
    // Key 1 has value 2 and next is 3; key 3 has the array at 4, whose contents run to token 7, so
    // next is 8, the token count. An early return keeps whatever was stored before it.
    void ReadRoot(HsmApiResponse *r)
    {
        if (n_ < 1 || t_[0].type != JSMN_OBJECT || t_[0].size < 1)
            return;
        int i = 1;
        for (int m = 0; m < t_[0].size; ++m) {
            // A key needs a value token behind it; checking i + 1 here is what allows t_[v] to be
            // read below.
            if (i + 1 >= n_ || t_[i].type != JSMN_STRING)
                return;
            std::string_view name = Name(i);
            const int v = i + 1;
            const int next = JsmnSkipValue(t_, n_, v);
            // ListClass answers 0 for a name that is no list, so this test relies on every class
            // constant being non-zero.
            if (uint32_t cls = ListClass(name)) {
                if (!ReadList(v, cls, r))
                    return;
            } else if (name == "Success") {
                r->Success = HsmApiTokenIsTrue(json_, t_[v]) ? 1 : 0;
            } else if (name == "Pending") {
                // Kept in TryLater, from where DadAraApiGetObjects passes it on as its pending
                // result.
                r->TryLater = HsmApiTokenIsTrue(json_, t_[v]) ? 1 : 0;
            } else if (name == "Truncated") {
                r->Truncated = HsmApiTokenIsTrue(json_, t_[v]) ? 1 : 0;
            } else if (name == "Error") {
                if (!HsmApiCopyText(json_, t_[v], &r->Error))
                    return;
            }
            // Anything else is skipped with its value, nested values whole.
            i = next;
        }
    }

private:
    std::string_view Name(int i) const { return {json_ + t_[i].start, JsmnTokenLength(t_[i])}; }

    static uint32_t ListClass(std::string_view name)
    {
        if (name == "Certificates")
            return HSM_CLASS_CERTIFICATE;
        if (name == "PublicKeys")
            return HSM_CLASS_PUBLIC_KEY;
        if (name == "PrivateKeys")
            return HSM_CLASS_PRIVATE_KEY;
        if (name == "SecretKeys")
            return HSM_CLASS_SECRET_KEY;
        return 0;
    }

    // The records of one list; false when reading must end.
    bool ReadList(int v, uint32_t cls, HsmApiResponse *r)
    {
        // A list member that is not an array, null included, ends the reading of the whole reply,
        // so root members after it are not seen. The same holds for an element that is not an
        // object. Records linked so far stay in r.
        if (t_[v].type != JSMN_ARRAY)
            return false;
        int e = v + 1;
        for (int k = 0; k < t_[v].size; ++k) {
            if (e >= n_ || t_[e].type != JSMN_OBJECT)
                return false;
            HsmObject *o = nullptr;
            // ReadObject returns the following token even when it drops the record, so running out
            // of memory on one entry costs that entry and the loop goes on with the next.
            e = ReadObject(e, cls, 0, &o);
            if (o)
                AddToObjects(o, r);
        }
        return true;
    }

    // Reads the object at token i as a record of class cls; *out is the
    // record, or null when it had to be dropped for lack of memory. Returns
    // the token after the object.
    int ReadObject(int i, uint32_t cls, int depth, HsmObject **out)
    {
        // Found before anything can fail, so that each return path gives the caller the right
        // place to continue.
        const int end = JsmnSkipValue(t_, n_, i);
        *out = nullptr;
        // Zeroed memory matters: members the server leaves out read as 0 or null, and a
        // half-filled record can go to FreeHsmObject because freeing null does nothing.
        auto *o = static_cast<HsmObject *>(calloc(1, sizeof(HsmObject)));
        if (!o)
            return end;
        bool ok = true;
        bool type_given = false;
        int j = i + 1;
        // size counts the key and value pairs, and j + 1 < end keeps the value token inside this
        // object. A key that is not a string is passed over together with its value.
        for (int m = 0; ok && m < t_[i].size && j + 1 < end; ++m) {
            const int v = j + 1;
            const int next = JsmnSkipValue(t_, n_, v);
            if (t_[j].type == JSMN_STRING) {
                std::string_view name = Name(j);
                type_given |= name == "ObjectType";
                // A nested value is no value for any member but the
                // certificate's chain parts.
                const bool nested = t_[v].type == JSMN_OBJECT || t_[v].type == JSMN_ARRAY;
                int rc = 0;
                if (!nested) {
                    // The common table goes first, and the class table is asked only when it does
                    // not know the name. A name present in both would therefore never reach the
                    // class part.
                    rc = StoreCommonMember(o, name, json_, t_[v]);
                    if (rc == 0)
                        rc = StoreClassMember(o, cls, name, json_, t_[v]);
                } else if (cls == HSM_CLASS_CERTIFICATE) {
                    rc = ReadChainPart(o, name, v, depth);
                }
                // Only -1, out of memory, ends the loop; an unknown member gives 0 and is simply
                // skipped.
                ok = rc >= 0;
            }
            j = next;
        }
        if (!ok) {
            FreeHsmObject(o);
            return end;
        }
        // The list decides the class, since it also decided which part was filled. A missing
        // ObjectType is still 0 here and is set silently; one that the server gave and that
        // disagrees is traced first.
        if (o->ObjectType != cls) {
            if (type_given)
                QTraceMessageArgs("Object of %s says ObjectType %u; read as class %u", ListName(cls),
                                  o->ObjectType, cls);
            o->ObjectType = cls;
        }
        *out = o;
        return end;
    }

    // "Root" and "Intermediates" of a certificate: 1 read (or dropped for
    // depth), 0 another member, -1 out of memory.
    int ReadChainPart(HsmObject *o, std::string_view name, int v, int depth)
    {
        const bool root = name == "Root";
        if (!root && name != "Intermediates")
            return 0;
        // Bounds the recursion between ReadObject and this method, and with it that of
        // FreeHsmObject. List entries have depth 0, so a limit of 3 would keep records at depths
        // 0, 1 and 2 and drop the chain parts of those at depth 2. Returning 1 keeps the
        // certificate itself.
        if (depth + 1 >= HSM_MAX_CERTIFICATE_DEPTH) {
            QTraceMessageArgs("Certificate nested deeper than %d levels; its %s dropped",
                              HSM_MAX_CERTIFICATE_DEPTH, root ? "root" : "intermediates");
            return 1;
        }
        if (root) {
            if (t_[v].type != JSMN_OBJECT)
                return 1;
            HsmObject *r = nullptr;
            ReadObject(v, HSM_CLASS_CERTIFICATE, depth + 1, &r);
            // Null here means out of memory. The -1 makes ReadObject free the enclosing
            // certificate as well, and so on up to the list entry, so no certificate is delivered
            // with a chain cut short for that reason.
            if (!r)
                return -1;
            // A repeated "Root" replaces the earlier one, which must be freed first as nothing
            // else points to it.
            FreeHsmObject(o->Certificate.Root);
            o->Certificate.Root = r;
            return 1;
        }
        if (t_[v].type != JSMN_ARRAY)
            return 1;
        int e = v + 1;
        for (int k = 0; k < t_[v].size && e < n_; ++k) {
            // Unlike in ReadList, an element that is not an object is stepped over and the rest of
            // the array is still read.
            if (t_[e].type != JSMN_OBJECT) {
                e = JsmnSkipValue(t_, n_, e);
                continue;
            }
            HsmObject *c = nullptr;
            e = ReadObject(e, HSM_CLASS_CERTIFICATE, depth + 1, &c);
            if (!c)
                return -1;
            // Links at the front, so the list runs against the array: elements A, B, C end up as
            // C, B, A. A repeated "Intermediates" member adds to the same list.
            c->Next = o->Certificate.Intermediates;
            if (c->Next)
                c->Next->Previous = c;
            o->Certificate.Intermediates = c;
        }
        return 1;
    }

    const char *json_;
    const jsmntok_t *t_;
    int n_;
};

// Posts an object request and judges the reply: 1 with the response
// record filled (Success set), else 0 with the errors pushed.
int PostObjectRequest(DadAraHandle *h, const char *context, const char *path, char *body, uint64_t length,
                      HsmApiResponse &r)
{
    // The handler gets &r as its record and fills it from the reply. It returns 1 even for a body
    // that cannot be read, so such a reply arrives here with Success still 0 and is treated as a
    // refusal.
    if (!HsmApiPost(h, context, path, body, length, ProcessHsmGetObjectsResponse, &r))
        return 0;
    if (r.Success)
        return 1;
    // Object replies have no TryLater: their "Pending" says something else.
    MakePrintable(r.Error);
    HsmApiPushRefusal(h, context, path, 0, r.Error, false);
    return 0;
}

}  // namespace

// Frees the record with all it owns, including the root and the intermediates, by recursion. Next
// and Previous are not touched: a record that is still linked must be taken out of its list by the
// caller first. Null is accepted.
void FreeHsmObject(HsmObject *o)
{
    if (!o)
        return;
    // AddToObjects may let DisplayName point to Label itself; freeing both would then free the
    // same block twice. The comparison has to come before Label is freed.
    if (o->DisplayName != o->Label)
        free(o->DisplayName);
    free(o->Label);
    free(o->KeyId);
    free(o->KeyContext);
    free(o->CreatedOn);
    free(o->Id);

    HsmCertificatePart &c = o->Certificate;
    FreeBytes(c.Value);
    FreeBytes(c.CheckValue);
    FreeText(c.StartDate);
    FreeText(c.EndDate);
    FreeBytes(c.Subject);
    FreeBytes(c.Issuer);
    FreeText(c.TargetStore);
    FreeHsmObjectList(c.Intermediates);
    FreeHsmObject(c.Root);

    HsmPublicKeyPart &pub = o->PublicKey;
    FreeBytes(pub.Modulus);
    FreeBytes(pub.Exponent);
    FreeText(pub.Curve);
    FreeBytes(pub.Params);
    FreeBytes(pub.ECPoint);
    FreeBytes(pub.Value);

    HsmPrivateKeyPart &priv = o->PrivateKey;
    FreeBytes(priv.Modulus);
    FreeBytes(priv.Exponent);
    FreeText(priv.Curve);
    free(o);
}

void FreeHsmObjectList(HsmObject *list)
{
    while (list) {
        // Read before the record is freed, as the link goes away with it.
        HsmObject *next = list->Next;
        FreeHsmObject(list);
        list = next;
    }
}

// Sets the display name and puts the record at the front of r->Objects, so the finished list is in
// reverse order of the calls. The list takes over the record. Chain parts are not passed through
// here and keep a null DisplayName.
void AddToObjects(HsmObject *o, HsmApiResponse *r)
{
    if (!o || !r)
        return;
    if (o->KeyContext) {
        // The display name is a copy, because it may be cut while Label must stay whole. Label
        // "web-shop-ABC" with KeyContext "abc" gives "web-shop"; only the text after the last dash
        // is compared, so a KeyContext that itself contains a dash is never removed. Without a
        // Label, or when the copy fails, DisplayName stays null and the record is still linked.
        if (o->Label && (o->DisplayName = strdup(o->Label)) != nullptr) {
            char *dash = strrchr(o->DisplayName, '-');
            if (dash && EqualsIgnoreCase(dash + 1, o->KeyContext))
                *dash = '\0';
        }
    } else {
        // Shared, not copied; FreeHsmObject recognizes this by comparing the two pointers.
        o->DisplayName = o->Label;
    }
    o->Previous = nullptr;
    o->Next = r->Objects;
    if (o->Next)
        o->Next->Previous = o;
    r->Objects = o;
}

// Leaves r as it was when the body gives no tokens, so the caller sees Success unset rather than
// an error code.
void ParseHsmObjectsReply(const char *body, size_t length, HsmApiResponse *r)
{
    std::vector<jsmntok_t> tokens;
    int count = HsmApiTokenize(body, length, tokens);
    if (count < 1)
        return;
    ObjectReplyReader(body, tokens.data(), count).ReadRoot(r);
}

// The reply handler given to HsmApiPost; record is the HsmApiResponse of the waiting call. It
// reports 0 only for a missing record and leaves judging the content to PostObjectRequest.
int ProcessHsmGetObjectsResponse(DadAraHandle *, int32_t status, char *body, int64_t length, void *record)
{
    auto *r = static_cast<HsmApiResponse *>(record);
    if (!r)
        return 0;
    r->HttpStatus = status;
    // The sign is tested before the cast, as a negative length would turn into a huge size_t.
    if (body && length > 0)
        ParseHsmObjectsReply(body, static_cast<size_t>(length), r);
    return 1;
}

int DadAraApiGetObjects(DadAraHandle *h, const DadAraFilterHandle *filter, int include_chains,
                        int include_archived, int *pending, int *truncated, HsmObject **list)
{
    if (!DadAraHandleValid(h))
        return 0;
    ClearErrors(h);
    if (!list)
        return FailWith(h, kCtxGetObjects, DADARA_ERR_MISSING_ARGUMENT, "list == NULL");
    *list = nullptr;
    char *body = nullptr;
    uint64_t length = 0;
    if (!GetHsmObjectRequest(h, filter, include_chains, include_archived, &body, &length))
        return 0;
    if (pending)
        *pending = 0;
    if (truncated)
        *truncated = 0;
    HsmApiResponse r{};
    int ok = PostObjectRequest(h, kCtxGetObjects, kPathGetObjects, body, length, r);
    // Moves the list out and clears r.Objects, so that releasing r below cannot take the caller's
    // records with it. An empty result also returns 1 with *list null; only the return value tells
    // it from a failure.
    if (ok) {
        *list = r.Objects;
        r.Objects = nullptr;
        if (pending)
            *pending = r.TryLater ? 1 : 0;
        if (truncated)
            *truncated = r.Truncated ? 1 : 0;
    }
    FreeHsmApiResponse(&r);
    return ok;
}

int DadAraApiGetCertificateChain(DadAraHandle *h, const HsmObject *certificate, HsmObject **list)
{
    if (!DadAraHandleValid(h))
        return 0;
    ClearErrors(h);
    if (!certificate)
        return FailWith(h, kCtxGetChain, DADARA_ERR_MISSING_ARGUMENT, "certificate cannot be NULL");
    // The checks from here on read only the caller's record, so an unsuitable certificate is
    // refused without a request.
    if (certificate->ObjectType != HSM_CLASS_CERTIFICATE)
        return FailWith(h, kCtxGetChain, DADARA_ERR_WRONG_CLASS, "certificate != CryptokiCertificate");
    if (certificate->Pending)
        return FailWith(h, kCtxGetChain, DADARA_ERR_NOT_USABLE_YET, "The certificate has not been issued yet");
    if (!certificate->Token)
        return FailWith(h, kCtxGetChain, DADARA_ERR_NOT_USABLE_YET, "The certificate has not been uploaded yet");
    if (!list)
        return FailWith(h, kCtxGetChain, DADARA_ERR_MISSING_ARGUMENT, "list == NULL");
    *list = nullptr;
    // The refusal a filter gives for an object without a KeyId: a chain
    // request without one would not name a certificate.
    if (!certificate->KeyId)
        return FailWith(h, "DadAraFilterAddKeyId", DADARA_ERR_INVALID_ARGUMENT, "object is not valid");

    // Borrows the KeyId and owns nothing, so it is not released; certificate must stay alive until
    // the request body is built.
    DadAraFilterHandle filter{};
    filter.KeyId = certificate->KeyId;  // only read by the builder
    char *body = nullptr;
    uint64_t length = 0;
    if (!GetHsmObjectRequest(h, &filter, 0, 0, &body, &length))
        return 0;
    HsmApiResponse r{};
    int ok = PostObjectRequest(h, kCtxGetChain, kPathGetChain, body, length, r);
    if (ok) {
        *list = r.Objects;
        r.Objects = nullptr;
    }
    FreeHsmApiResponse(&r);
    return ok;
}
