// Request bodies of the signing server's JSON API. The fixed beginnings
// (the client, and the operating system or the calling process) are built
// once per handle; the builders complete them per request with a small JSON
// writer. Member names, order and value forms are what the server reads, so
// they do not change: object and store bodies describe the operating
// system, crypto and JWT bodies the calling process.
#include "hsmapi_internal.h"

#include "encoding.h"
#include "errors.h"
#include "handle.h"
#include "secure.h"
#include "sysutil.h"
#include "utf8strings.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace {

constexpr const char *kCtxInit = "HsmApiInitialize";
constexpr const char *kCtxObject = "GetHsmObjectRequest";
constexpr const char *kCtxStore = "GetHsmStoreRequest";
constexpr const char *kCtxCrypto = "GetHsmCryptoRequest";
constexpr const char *kCtxJwt = "GetHsmJwtRequest";

// A request body under construction, in one malloc'd buffer. Bodies may
// carry keys, passwords and plain texts, so every buffer given up (on
// growth, failure or destruction) is wiped first. After a failed append the
// body stays failed and further appends do nothing.
class Body {
public:
    Body() = default;
    Body(const Body &) = delete;
    Body &operator=(const Body &) = delete;
    ~Body() { Drop(); }

    bool ok() const { return ok_; }
    // What failed first, for the error message.
    const char *failure() const { return failure_; }
    // Names the step just written, should it have failed.
    Body &Check(const char *what)
    {
        if (!ok_ && !failure_)
            failure_ = what;
        return *this;
    }
    // ", "name": " before a member's value.
    Body &Member(const char *name) { return Raw(", \"").Raw(name).Raw("\": "); }

    Body &Raw(std::string_view s)
    {
        if (Room(s.size())) {
            memcpy(buf_ + size_, s.data(), s.size());
            size_ += s.size();
        }
        return *this;
    }
    // A JSON string: the value escaped, between double quotes. JSON text
    // is UTF-8, so a value that is not fails the body; member names it for
    // the error.
    Body &Text(const char *value, const char *member)
    {
        if (!ok_)
            return *this;
        if (value && !Utf8IsValid(value)) {
            Failed();
            not_utf8_ = member;
            return *this;
        }
        return Quoted(JsonEscapeString(value ? value : ""));
    }
    // ", "name": "value"".
    Body &TextMember(const char *name, const char *value) { return Member(name).Text(value, name); }
    // The member whose value was not UTF-8, or null.
    const char *not_utf8() const { return not_utf8_; }
    // The padded Base64 of the bytes between double quotes.
    Body &Base64(const unsigned char *bytes, uint64_t length)
    {
        return ok_ ? Quoted(EncodeBase64(bytes, bytes ? length : 0)) : *this;
    }
    // Base64 between quotes when there are bytes, else the bare null.
    Body &Base64OrNull(const unsigned char *bytes, uint64_t length)
    {
        return bytes && length > 0 ? Base64(bytes, length) : Raw("null");
    }
    Body &Unsigned(uint64_t v)
    {
        char digits[24];
        int n = snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(v));
        return Raw({digits, static_cast<size_t>(n)});
    }
    // The low 32 bits as a signed decimal, as the server reads these numbers.
    Body &Int32(uint64_t v)
    {
        char digits[16];
        int n = snprintf(digits, sizeof digits, "%d", static_cast<int32_t>(static_cast<uint32_t>(v)));
        return Raw({digits, static_cast<size_t>(n)});
    }

    // Hands the text over; false (nothing handed over) after any failure.
    bool Take(char **text, uint64_t *length)
    {
        if (!ok_ || !Room(0))
            return false;
        buf_[size_] = '\0';
        *text = buf_;
        *length = size_;
        buf_ = nullptr;
        size_ = capacity_ = 0;
        return true;
    }

private:
    // Appends a text made for the body between double quotes, then wipes
    // and frees it; null is a failed allocation.
    Body &Quoted(char *text)
    {
        if (!text)
            return Failed();
        Raw("\"").Raw(text).Raw("\"");
        SecureFreeText(text);
        return *this;
    }
    Body &Failed()
    {
        Drop();
        ok_ = false;
        return *this;
    }
    void Drop()
    {
        SecureWipe(buf_, capacity_);
        free(buf_);
        buf_ = nullptr;
        size_ = capacity_ = 0;
    }
    // Room for n more bytes and the terminator.
    bool Room(size_t n)
    {
        if (!ok_)
            return false;
        if (n >= SIZE_MAX / 2 - size_) {
            Failed();
            return false;
        }
        size_t need = size_ + n + 1;
        if (need <= capacity_)
            return true;
        size_t capacity = capacity_ ? capacity_ : 1024;
        while (capacity < need)
            capacity *= 2;
        auto *grown = static_cast<char *>(malloc(capacity));
        if (!grown) {
            Failed();
            return false;
        }
        if (size_)
            memcpy(grown, buf_, size_);
        SecureWipe(buf_, capacity_);
        free(buf_);
        buf_ = grown;
        capacity_ = capacity;
        return true;
    }

    char *buf_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    bool ok_ = true;
    const char *failure_ = nullptr;
    const char *not_utf8_ = nullptr;
};

// The start every builder shares: the out-parameters none and 0 (as they
// stay unless a body is handed over), the error stack cleared.
bool Begin(DadAraHandle *h, const char *context, char **body, uint64_t *length)
{
    if (body)
        *body = nullptr;
    if (length)
        *length = 0;
    if (!h)
        return false;
    ClearErrors(h);
    if (!body || !length)
        return FailWith(h, context, DADARA_ERR_MISSING_ARGUMENT, "body == NULL");
    return true;
}

int Finish(DadAraHandle *h, const char *context, Body &b, char **body, uint64_t *length)
{
    if (b.Take(body, length))
        return 1;
    if (b.not_utf8()) {
        SetErrorArgs(h, context, DADARA_ERR_INVALID_ARGUMENT, "The value of %s is not valid UTF-8", b.not_utf8());
        return 0;
    }
    return FailWith(h, context, DADARA_ERR_NO_MEMORY, b.failure() ? b.failure() : "Could not allocate body");
}

// A byte-string length that the request forms can carry; error 5 otherwise.
// Bytes that are not given need no length.
bool LengthFits(DadAraHandle *h, const char *context, const char *what, const void *bytes, uint64_t length)
{
    if (!bytes || length <= static_cast<uint64_t>(INT_MAX))
        return true;
    SetErrorArgs(h, context, DADARA_ERR_INVALID_ARGUMENT, "The length of the %s (%llu) is out of range", what,
                 static_cast<unsigned long long>(length));
    return false;
}

bool LengthFits(DadAraHandle *h, const char *context, const char *what, const void *bytes, int64_t length)
{
    if (bytes && length < 0) {
        SetErrorArgs(h, context, DADARA_ERR_INVALID_ARGUMENT, "The length of the %s (%lld) is out of range", what,
                     static_cast<long long>(length));
        return false;
    }
    return LengthFits(h, context, what, bytes, static_cast<uint64_t>(length));
}

// --- Mechanism parameters -------------------------------------------------------

enum class ParamType { None, Iv, Oaep, Pss, Ecdh1, MsHashEcdh, MsHmacEcdh, Unknown };

ParamType TypeOf(const DadAraMechanismParameter *p)
{
    if (!p)
        return ParamType::None;
    const char *t = p->ParameterType ? p->ParameterType : "";
    if (strcmp(t, "IV") == 0)
        return ParamType::Iv;
    if (strcmp(t, "OAEP") == 0)
        return ParamType::Oaep;
    if (strcmp(t, "PKCSPSS") == 0)
        return ParamType::Pss;
    if (strcmp(t, "ECDH1") == 0)
        return ParamType::Ecdh1;
    if (strcmp(t, "MSHASHECDH") == 0)
        return ParamType::MsHashEcdh;
    if (strcmp(t, "MSHMACECDH") == 0)
        return ParamType::MsHmacEcdh;
    return ParamType::Unknown;
}

// Checks a parameter before anything is built: its type (35) and the
// lengths of its byte strings (5).
bool ParameterUsable(DadAraHandle *h, const char *context, const DadAraMechanismParameter *p, bool jwt)
{
    ParamType type = TypeOf(p);
    bool known = jwt ? (type == ParamType::Iv || type == ParamType::Oaep || type == ParamType::Pss)
                     : type != ParamType::Unknown;
    if (type == ParamType::None)
        return true;
    if (!known)
        return FailWith(h, context, DADARA_ERR_PARAMETER_TYPE, "Unknown parameter type");
    auto fits = [&](const char *what, const unsigned char *bytes, uint64_t length) {
        return LengthFits(h, context, what, bytes, length);
    };
    switch (type) {
    case ParamType::Iv:
        return fits("IV", p->Iv.IV, p->Iv.IVLength);
    case ParamType::Oaep:
        return fits("source data", p->Oaep.SourceData, p->Oaep.SourceDataLength);
    case ParamType::Ecdh1:
        return fits("shared data", p->Ecdh1.SharedData, p->Ecdh1.SharedDataLength) &&
               fits("public data", p->Ecdh1.PublicData, p->Ecdh1.PublicDataLength);
    case ParamType::MsHashEcdh: {
        const DadAraMsHashEcdhParameter &m = p->MsHashEcdh;
        return fits("data to prepend", m.PrependData, m.PrependDataLength) &&
               fits("data to append", m.AppendData, m.AppendDataLength) &&
               fits("public data", m.PublicData, m.PublicDataLength);
    }
    case ParamType::MsHmacEcdh: {
        const DadAraMsHmacEcdhParameter &m = p->MsHmacEcdh;
        return fits("HMAC key", m.HmacKeyData, m.HmacKeyDataLength) &&
               fits("data to prepend", m.PrependData, m.PrependDataLength) &&
               fits("data to append", m.AppendData, m.AppendDataLength) &&
               fits("public data", m.PublicData, m.PublicDataLength);
    }
    default:
        return true;
    }
}

// ", "Parameter": { ... }" of a parameter that ParameterUsable accepted.
void WriteParameter(Body &b, const DadAraMechanismParameter *p)
{
    ParamType type = TypeOf(p);
    if (type == ParamType::None)
        return;
    auto member = [&b](const char *name) -> Body & { return b.Member(name); };
    // The data around the shared secret of the two Microsoft-style
    // derivations.
    auto derivation_data = [&](const auto &m) {
        member("PrependData").Base64OrNull(m.PrependData, m.PrependDataLength);
        member("AppendData").Base64OrNull(m.AppendData, m.AppendDataLength);
        member("PublicData").Base64OrNull(m.PublicData, m.PublicDataLength);
    };
    b.Raw(", \"Parameter\": { \"ParameterType\": ").Text(p->ParameterType, "ParameterType");
    switch (type) {
    case ParamType::Iv:
        member("IV").Base64(p->Iv.IV, p->Iv.IVLength);
        break;
    case ParamType::Oaep: {
        const DadAraOaepParameter &o = p->Oaep;
        member("HashAlg").Int32(o.HashAlg);
        member("MGF").Int32(o.MGF);
        member("Source").Int32(o.Source);
        if (static_cast<int32_t>(o.Source) == 1 && o.SourceData)
            member("SourceData").Base64(o.SourceData, o.SourceDataLength);
        else
            member("SourceData").Raw("\"\"");
        break;
    }
    case ParamType::Pss:
        member("HashAlg").Int32(p->Pss.HashAlg);
        member("MGF").Int32(p->Pss.MGF);
        member("SaltLen").Int32(p->Pss.SaltLen);
        break;
    case ParamType::Ecdh1:
        member("KDF").Int32(p->Ecdh1.KDF);
        member("SharedData").Base64OrNull(p->Ecdh1.SharedData, p->Ecdh1.SharedDataLength);
        member("PublicData").Base64OrNull(p->Ecdh1.PublicData, p->Ecdh1.PublicDataLength);
        break;
    case ParamType::MsHashEcdh:
        member("HashAlg").Int32(p->MsHashEcdh.HashAlg);
        derivation_data(p->MsHashEcdh);
        break;
    case ParamType::MsHmacEcdh:
        member("HashAlg").Int32(p->MsHmacEcdh.HashAlg);
        member("HmacKeyData").Base64OrNull(p->MsHmacEcdh.HmacKeyData, p->MsHmacEcdh.HmacKeyDataLength);
        derivation_data(p->MsHmacEcdh);
        break;
    default:
        break;
    }
    b.Raw(" }");
}

// A request for a key: it must name one.
bool KeyNamed(DadAraHandle *h, const char *context, const HsmObject *key)
{
    if (!key)
        return FailWith(h, context, DADARA_ERR_MISSING_ARGUMENT, "key cannot be NULL");
    if (!key->KeyId)
        return FailWith(h, context, DADARA_ERR_INVALID_ARGUMENT, "The specified key has no KeyId");
    return true;
}

// A crypto or JWT template with the executable's hash in its place. The
// hash is computed by the first body that needs it, once per process; when
// the executable cannot be read the item is left out, as any process item
// that cannot be had.
void WriteTemplate(Body &b, const std::string &text, size_t hash_at)
{
    if (hash_at > text.size()) {
        b.Raw(text);
        return;
    }
    const std::string_view t(text);
    b.Raw(t.substr(0, hash_at));
    if (const char *hex = ExecutableHashHex())
        b.Raw(", \"ExecutableHash\": \"").Raw(hex).Raw("\"");
    b.Raw(t.substr(hash_at));
}

// The key members of crypto and JWT bodies, after their template.
void WriteKey(Body &b, const DadAraHandle *h, const std::string &head, const HsmObject *key)
{
    WriteTemplate(b, head, h->process_hash_at);
    b.Raw("\"KeyId\": ").Text(key->KeyId, "KeyId").Check("Could not allocate body template");
    if (key->KeyContext)
        b.TextMember("KeyContext", key->KeyContext).Check("Could not allocate context fragment");
}

void WriteVerifyDataAndParameter(Body &b, const unsigned char *verify_data, int64_t verify_data_length,
                                 const DadAraMechanismParameter *parameter)
{
    if (verify_data)
        b.Member("VerifyData")
            .Base64(verify_data, static_cast<uint64_t>(verify_data_length))
            .Check("Could not allocate verify data fragment");
    WriteParameter(b, parameter);
    b.Check("Could not allocate parameter fragment").Raw(" }");
}

// The type lists of a filter hold at most DADARA_FILTER_MAX_TYPES values
// (their buffers have no more room); a larger count, possible only in a
// filter record written by hand, is refused rather than read past them.
bool FilterListsFit(DadAraHandle *h, const DadAraFilterHandle *filter)
{
    for (auto [count, what] : {std::pair{filter->EnvironmentTypeCount, "environment types"},
                               std::pair{filter->ObjectTypeCount, "object types"}}) {
        if (count > DADARA_FILTER_MAX_TYPES) {
            SetErrorArgs(h, kCtxObject, DADARA_ERR_INVALID_ARGUMENT, "The filter holds %d %s, more than %d", count,
                         what, DADARA_FILTER_MAX_TYPES);
            return false;
        }
    }
    return true;
}

int NoTemplate(DadAraHandle *h, const char *context)
{
    return FailWith(h, context, DADARA_ERR_INIT, "The request templates are not initialized");
}

// --- Templates ---------------------------------------------------------------------

// A JSON string of descriptive text from the system (names, paths, the
// command line): ill-formed UTF-8 becomes U+FFFD so the body stays JSON.
std::string Quoted(std::string_view text)
{
    std::string valid = Utf8ReplaceInvalid(text);
    char *escaped = JsonEscapeString(valid.c_str());
    if (!escaped)
        throw std::bad_alloc();
    std::string out = "\"";
    out += escaped;
    out += "\"";
    free(escaped);
    return out;
}

// "ProcessInfo": { ... }, with the items that could be found, or nothing.
// The executable's hash, the last item, is left out: hash_at is where it
// belongs in the piece, npos when the executable (and so its hash) is
// unknown. Reading a large executable at every start-up would cost more than
// most runs of the programs do.
std::string ProcessPiece(const char *&failure, size_t &hash_at)
{
    std::string items;
    auto add = [&items](const char *name, const std::string &value) {
        if (!items.empty())
            items += ", ";
        items += "\"";
        items += name;
        items += "\": ";
        items += value;
    };
    char buffer[256];
    size_t size = sizeof buffer;
    failure = "Could not allocate username info";
    if (GetUserNameA(buffer, &size))
        add("Username", Quoted(buffer));
    size = sizeof buffer;
    failure = "Could not allocate machine info";
    if (GetComputerNameA(buffer, &size))
        add("Machine", Quoted(buffer));

    bool hashed = false;
    ProcessInfo *info = GetProcessInfoWithoutHash();
    if (info) {
        try {
            failure = "Could not allocate application info";
            if (info->ExecutablePath)
                add("Executable", Quoted(info->ExecutablePath));
            failure = "Could not allocate commandline info";
            if (info->CommandLine)
                add("CommandLine", Quoted(info->CommandLine));
            if (info->ExecutableSize != 0)
                add("ExecutableSize",
                    std::to_string(static_cast<int32_t>(static_cast<uint32_t>(info->ExecutableSize))));
            hashed = info->ExecutablePath != nullptr;
        } catch (const std::bad_alloc &) {
            FreeProcessInfo(info);
            throw;
        }
        FreeProcessInfo(info);
    }
    failure = "Could not prepare command fragment";
    hash_at = std::string::npos;
    if (items.empty())
        return {};
    std::string piece = "\"ProcessInfo\": { " + items;
    if (hashed)
        hash_at = piece.size();
    return piece + " },";
}

}  // namespace

std::vector<std::string> SplitLabelFilter(std::string_view filter)
{
    std::vector<std::string> labels;
    size_t pos = 0;
    for (;;) {
        while (pos < filter.size() && isspace(static_cast<unsigned char>(filter[pos])))
            ++pos;
        if (pos == filter.size())
            break;
        size_t comma = filter.find(',', pos);
        if (comma == std::string_view::npos) {
            labels.emplace_back(filter.substr(pos));
            break;
        }
        labels.emplace_back(filter.substr(pos, comma - pos));
        pos = comma + 1;
    }
    return labels;
}

int HsmApiInitialize(DadAraHandle *h)
{
    if (!h)
        return 0;
    ClearErrors(h);
    const char *failure = "Could not allocate get objects command fragment";
    try {
        std::string client = "\"ClientInfo\": { \"ClientLibraryName\": " + Quoted(h->instance_name) +
                             ", \"ClientLibraryVersion\": " + Quoted(DadAraGetVersion(h)) + " }";
        const char *os_name = nullptr, *os_version = nullptr;
        GetOSInfo(&os_name, &os_version);
        std::string system = "\"OperatingSystemName\": " + Quoted(os_name ? os_name : "") +
                             ", \"OperatingSystemVersion\": " + Quoted(os_version ? os_version : "");
        // Object and store bodies go on with their members and "}", crypto
        // and JWT bodies with the "KeyId" member and end in " }".
        failure = "Could not allocate HsmObjectRequestBodyTemplate";
        std::string object = "{" + client + ", " + system;
        failure = "Could not allocate HsmStoreRequestBodyTemplate";
        std::string store = object;
        size_t hash_at = std::string::npos;
        std::string process = ProcessPiece(failure, hash_at);
        failure = "Could not allocate HsmCryptoRequestBodyTemplate";
        std::string crypto = "{ " + client + ", ";
        if (hash_at != std::string::npos)
            hash_at += crypto.size();
        crypto += process + " ";
        failure = "Could not allocate HsmJwtRequestBodyTemplate";
        std::string jwt = crypto;
        h->object_request_template.swap(object);
        h->store_request_template.swap(store);
        h->crypto_request_template.swap(crypto);
        h->jwt_request_template.swap(jwt);
        h->process_hash_at = hash_at;
    } catch (const std::bad_alloc &) {
        HsmApiShutdown(h);
        return FailWith(h, kCtxInit, DADARA_ERR_NO_MEMORY, failure);
    }
    return 1;
}

int HsmApiShutdown(DadAraHandle *h)
{
    if (!h)
        return 0;
    for (std::string *t : {&h->object_request_template, &h->store_request_template, &h->crypto_request_template,
                           &h->jwt_request_template})
        std::string().swap(*t);
    h->process_hash_at = std::string::npos;
    return 1;
}

int GetHsmObjectRequest(DadAraHandle *h, const DadAraFilterHandle *filter, int include_chains,
                        int include_archived, char **body, uint64_t *length)
{
    if (!Begin(h, kCtxObject, body, length))
        return 0;
    if (filter && !FilterListsFit(h, filter))
        return 0;
    if (h->object_request_template.empty())
        return NoTemplate(h, kCtxObject);

    Body b;
    b.Raw(h->object_request_template);
    if (include_chains)
        b.Member("IncludeChains").Raw("true").Check("Could not allocate chain fragment");
    if (include_archived)
        b.Member("IncludeArchived").Raw("true").Check("Could not allocate archived fragment");
    if (filter && (filter->Flags & DADARA_FILTER_INCLUDE_PENDING))
        b.Member("IncludePending").Raw("true").Check("Could not allocate pending fragment");
    if (filter && filter->KeyId)
        b.TextMember("KeyId", filter->KeyId).Check("Could not allocate id fragment");
    if (filter && filter->KeyContext)
        b.TextMember("KeyContext", filter->KeyContext).Check("Could not allocate context fragment");

    auto numbers = [&b](const char *member, const int32_t *values, int32_t count) {
        if (!values || count <= 0)
            return;
        b.Member(member).Raw("[ ");
        for (int32_t i = 0; i < count; ++i) {
            if (i)
                b.Raw(", ");
            b.Int32(static_cast<uint32_t>(values[i]));
        }
        b.Raw(" ]");
    };
    if (filter) {
        numbers("EnvironmentFilter", filter->EnvironmentTypes, filter->EnvironmentTypeCount);
        b.Check("Could not allocate environment fragment");
        numbers("ObjectTypeFilter", filter->ObjectTypes, filter->ObjectTypeCount);
        b.Check("Could not allocate object fragment");
    }

    // A filter that yields no label sends no member: an empty list could
    // be read as "match nothing".
    try {
        std::vector<std::string> labels = SplitLabelFilter(h->label_filter);
        if (!labels.empty()) {
            b.Member("LabelFilter").Raw("[ ");
            for (size_t i = 0; i < labels.size(); ++i) {
                if (i)
                    b.Raw(", ");
                b.Text(labels[i].c_str(), "LabelFilter");
            }
            b.Raw(" ]").Check("Could not allocate label filter fragment");
        }
    } catch (const std::bad_alloc &) {
        return FailWith(h, kCtxObject, DADARA_ERR_NO_MEMORY, "Could not allocate label filter buffer");
    }
    if (h->experimental_features)
        b.Member("Experimental").Raw("true").Check("Could not allocate enable experimental fragment");
    b.Raw("}");
    return Finish(h, kCtxObject, b, body, length);
}

int GetHsmStoreRequest(DadAraHandle *h, const char *key_id, const char *key_context,
                       const unsigned char *public_key, int64_t public_key_length, const unsigned char *private_key,
                       int64_t private_key_length, const char *creation_timestamp,
                       const char *client_key_identifier, const char *private_key_password, char **body,
                       uint64_t *length)
{
    if (!Begin(h, kCtxStore, body, length))
        return 0;
    if (!key_id)
        return FailWith(h, kCtxStore, DADARA_ERR_INVALID_ARGUMENT, "A KeyId is required");
    if (!LengthFits(h, kCtxStore, "public key", public_key, public_key_length) ||
        !LengthFits(h, kCtxStore, "private key", private_key, private_key_length))
        return 0;
    if (h->store_request_template.empty())
        return NoTemplate(h, kCtxStore);

    Body b;
    b.Raw(h->store_request_template);
    b.TextMember("KeyId", key_id).Check("Could not allocate id fragment");
    if (key_context)
        b.TextMember("KeyContext", key_context).Check("Could not allocate context fragment");
    if (public_key)
        b.Member("PublicKey")
            .Base64(public_key, static_cast<uint64_t>(public_key_length))
            .Check("Could not allocate public key fragment");
    if (private_key)
        b.Member("PrivateKey")
            .Base64(private_key, static_cast<uint64_t>(private_key_length))
            .Check("Could not allocate private key fragment");
    if (creation_timestamp)
        b.TextMember("KeyCreationTimestamp", creation_timestamp).Check("Could not allocate timestamp fragment");
    if (client_key_identifier)
        b.TextMember("ClientKeyIdentifier", client_key_identifier).Check("Could not allocate identifier fragment");
    if (private_key_password)
        b.TextMember("PrivateKeyPassword", private_key_password).Check("Could not allocate password fragment");
    b.Raw("}");
    return Finish(h, kCtxStore, b, body, length);
}

int GetHsmCryptoRequest(DadAraHandle *h, const HsmObject *key, uint64_t mechanism, uint64_t client_mechanism,
                        const unsigned char *data, int64_t data_length, const unsigned char *verify_data,
                        int64_t verify_data_length, const DadAraMechanismParameter *parameter, char **body,
                        uint64_t *length)
{
    if (!Begin(h, kCtxCrypto, body, length))
        return 0;
    if (key && key->Pending)
        return FailWith(h, kCtxCrypto, DADARA_ERR_NOT_USABLE_YET,
                        "The specified key has not been created yet and can not be used");
    if (key && !key->Token)
        return FailWith(h, kCtxCrypto, DADARA_ERR_NOT_USABLE_YET,
                        "The specified key has not been uploaded yet and can not be used");
    if (!KeyNamed(h, kCtxCrypto, key) || !LengthFits(h, kCtxCrypto, "data", data, data_length) ||
        !LengthFits(h, kCtxCrypto, "verify data", verify_data, verify_data_length) ||
        !ParameterUsable(h, kCtxCrypto, parameter, false))
        return 0;
    if (h->crypto_request_template.empty())
        return NoTemplate(h, kCtxCrypto);

    Body b;
    WriteKey(b, h, h->crypto_request_template, key);
    b.Member("Mechanism").Unsigned(mechanism);
    if (client_mechanism != mechanism)
        b.Member("ClientMechanism").Unsigned(client_mechanism).Check("Could not allocate client mechanism fragment");
    if (data)
        b.Member("Data").Base64(data, static_cast<uint64_t>(data_length)).Check("Could not allocate data fragment");
    WriteVerifyDataAndParameter(b, verify_data, verify_data_length, parameter);
    return Finish(h, kCtxCrypto, b, body, length);
}

int GetHsmJwtRequest(DadAraHandle *h, const HsmObject *key, const char *header, const char *payload,
                     const unsigned char *verify_data, int64_t verify_data_length,
                     const DadAraMechanismParameter *parameter, char **body, uint64_t *length)
{
    if (!Begin(h, kCtxJwt, body, length))
        return 0;
    if (!KeyNamed(h, kCtxJwt, key) || !LengthFits(h, kCtxJwt, "verify data", verify_data, verify_data_length) ||
        !ParameterUsable(h, kCtxJwt, parameter, true))
        return 0;
    if (h->jwt_request_template.empty())
        return NoTemplate(h, kCtxJwt);

    Body b;
    WriteKey(b, h, h->jwt_request_template, key);
    b.Raw(" ");
    if (header)
        b.TextMember("Header", header).Check("Could not allocate header fragment");
    if (payload)
        b.TextMember("Payload", payload).Check("Could not allocate payload fragment");
    WriteVerifyDataAndParameter(b, verify_data, verify_data_length, parameter);
    return Finish(h, kCtxJwt, b, body, length);
}

int HsmApiFreeRequest(char *body)
{
    SecureFreeText(body);
    return 1;
}
