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

namespace {

constexpr const char *kCtxInit = "HsmApiInitialize";
constexpr const char *kCtxObject = "GetHsmObjectRequest";
constexpr const char *kCtxStore = "GetHsmStoreRequest";
constexpr const char *kCtxCrypto = "GetHsmCryptoRequest";
constexpr const char *kCtxJwt = "GetHsmJwtRequest";

int Fail(DadAraHandle *h, const char *context, uint32_t code, const char *message)
{
    SetError(h, context, code, message);
    return 0;
}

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

    Body &Raw(std::string_view s)
    {
        if (Room(s.size())) {
            memcpy(buf_ + size_, s.data(), s.size());
            size_ += s.size();
        }
        return *this;
    }
    // A JSON string: the value escaped, between double quotes.
    Body &Text(const char *value)
    {
        char *escaped = ok_ ? JsonEscapeString(value ? value : "") : nullptr;
        if (!escaped)
            return Failed();
        Raw("\"").Raw(escaped).Raw("\"");
        SecureFreeText(escaped);
        return *this;
    }
    // The padded Base64 of the bytes between double quotes.
    Body &Base64(const unsigned char *bytes, uint64_t length)
    {
        if (!bytes)
            length = 0;
        char *text = ok_ ? EncodeBase64(bytes, length) : nullptr;
        if (!text)
            return Failed();
        Raw("\"").Raw(text).Raw("\"");
        SecureFreeText(text);
        return *this;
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
};

// The out-parameters of a builder: none and 0 unless a body is handed over.
bool ResetOut(char **body, uint64_t *length)
{
    if (body)
        *body = nullptr;
    if (length)
        *length = 0;
    return body && length;
}

int Finish(DadAraHandle *h, const char *context, Body &b, char **body, uint64_t *length)
{
    if (!b.Take(body, length))
        return Fail(h, context, DADARA_ERR_NO_MEMORY, "Could not allocate body");
    return 1;
}

// A byte-string length that the request forms can carry; error 5 otherwise.
// Bytes that are not given need no length.
bool LengthFits(DadAraHandle *h, const char *context, const char *what, const void *bytes, int64_t length)
{
    if (!bytes || (length >= 0 && length <= INT_MAX))
        return true;
    SetErrorArgs(h, context, DADARA_ERR_INVALID_ARGUMENT, "The length of the %s (%lld) is out of range", what,
                 static_cast<long long>(length));
    return false;
}

bool LengthFits(DadAraHandle *h, const char *context, const char *what, const void *bytes, uint64_t length)
{
    if (!bytes || length <= static_cast<uint64_t>(INT_MAX))
        return true;
    SetErrorArgs(h, context, DADARA_ERR_INVALID_ARGUMENT, "The length of the %s (%llu) is out of range", what,
                 static_cast<unsigned long long>(length));
    return false;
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
        return Fail(h, context, DADARA_ERR_PARAMETER_TYPE, "Unknown parameter type");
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
    b.Raw(", \"Parameter\": { \"ParameterType\": ").Text(p->ParameterType);
    switch (type) {
    case ParamType::Iv:
        b.Raw(", \"IV\": ").Base64(p->Iv.IV, p->Iv.IVLength);
        break;
    case ParamType::Oaep: {
        const DadAraOaepParameter &o = p->Oaep;
        b.Raw(", \"HashAlg\": ").Int32(o.HashAlg).Raw(", \"MGF\": ").Int32(o.MGF);
        b.Raw(", \"Source\": ").Int32(o.Source).Raw(", \"SourceData\": ");
        if (static_cast<int32_t>(o.Source) == 1 && o.SourceData)
            b.Base64(o.SourceData, o.SourceDataLength);
        else
            b.Raw("\"\"");
        break;
    }
    case ParamType::Pss:
        b.Raw(", \"HashAlg\": ").Int32(p->Pss.HashAlg).Raw(", \"MGF\": ").Int32(p->Pss.MGF);
        b.Raw(", \"SaltLen\": ").Int32(p->Pss.SaltLen);
        break;
    case ParamType::Ecdh1: {
        const DadAraEcdh1Parameter &e = p->Ecdh1;
        b.Raw(", \"KDF\": ").Int32(e.KDF);
        b.Raw(", \"SharedData\": ").Base64OrNull(e.SharedData, e.SharedDataLength);
        b.Raw(", \"PublicData\": ").Base64OrNull(e.PublicData, e.PublicDataLength);
        break;
    }
    case ParamType::MsHashEcdh: {
        const DadAraMsHashEcdhParameter &m = p->MsHashEcdh;
        b.Raw(", \"HashAlg\": ").Int32(m.HashAlg);
        b.Raw(", \"PrependData\": ").Base64OrNull(m.PrependData, m.PrependDataLength);
        b.Raw(", \"AppendData\": ").Base64OrNull(m.AppendData, m.AppendDataLength);
        b.Raw(", \"PublicData\": ").Base64OrNull(m.PublicData, m.PublicDataLength);
        break;
    }
    case ParamType::MsHmacEcdh: {
        const DadAraMsHmacEcdhParameter &m = p->MsHmacEcdh;
        b.Raw(", \"HashAlg\": ").Int32(m.HashAlg);
        b.Raw(", \"HmacKeyData\": ").Base64OrNull(m.HmacKeyData, m.HmacKeyDataLength);
        b.Raw(", \"PrependData\": ").Base64OrNull(m.PrependData, m.PrependDataLength);
        b.Raw(", \"AppendData\": ").Base64OrNull(m.AppendData, m.AppendDataLength);
        b.Raw(", \"PublicData\": ").Base64OrNull(m.PublicData, m.PublicDataLength);
        break;
    }
    default:
        break;
    }
    b.Raw(" }");
}

// A request for a key: it must name one.
bool KeyNamed(DadAraHandle *h, const char *context, const HsmObject *key)
{
    if (!key)
        return Fail(h, context, DADARA_ERR_MISSING_ARGUMENT, "key cannot be NULL");
    if (!key->KeyId)
        return Fail(h, context, DADARA_ERR_INVALID_ARGUMENT, "The specified key has no KeyId");
    return true;
}

int NoTemplate(DadAraHandle *h, const char *context)
{
    return Fail(h, context, DADARA_ERR_INIT, "The request templates are not initialized");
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
std::string ProcessPiece(const char *&failure)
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

    ProcessInfo *info = GetProcessInfo();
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
            failure = "Could not allocate hash";
            if (info->ExecutableHash) {
                char *hex = nullptr;
                if (!Bin2Hex(info->ExecutableHash, 32, &hex))
                    throw std::bad_alloc();
                std::string quoted = "\"" + std::string(hex) + "\"";
                free(hex);
                add("ExecutableHash", quoted);
            }
        } catch (const std::bad_alloc &) {
            FreeProcessInfo(info);
            throw;
        }
        FreeProcessInfo(info);
    }
    failure = "Could not prepare command fragment";
    if (items.empty())
        return {};
    return "\"ProcessInfo\": { " + items + " },";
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
        std::string process = ProcessPiece(failure);
        failure = "Could not allocate HsmCryptoRequestBodyTemplate";
        std::string crypto = "{ " + client + ", " + process + " ";
        failure = "Could not allocate HsmJwtRequestBodyTemplate";
        std::string jwt = crypto;
        h->object_request_template.swap(object);
        h->store_request_template.swap(store);
        h->crypto_request_template.swap(crypto);
        h->jwt_request_template.swap(jwt);
    } catch (const std::bad_alloc &) {
        HsmApiShutdown(h);
        return Fail(h, kCtxInit, DADARA_ERR_NO_MEMORY, failure);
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
    return 1;
}

int GetHsmObjectRequest(DadAraHandle *h, const DadAraFilterHandle *filter, int include_chains,
                        int include_archived, char **body, uint64_t *length)
{
    bool outs = ResetOut(body, length);
    if (!h)
        return 0;
    ClearErrors(h);
    if (!outs)
        return Fail(h, kCtxObject, DADARA_ERR_MISSING_ARGUMENT, "body == NULL");
    if (h->object_request_template.empty())
        return NoTemplate(h, kCtxObject);

    Body b;
    b.Raw(h->object_request_template);
    if (include_chains && !b.Raw(", \"IncludeChains\": true").ok())
        return Fail(h, kCtxObject, DADARA_ERR_NO_MEMORY, "Could not allocate chain fragment");
    if (include_archived && !b.Raw(", \"IncludeArchived\": true").ok())
        return Fail(h, kCtxObject, DADARA_ERR_NO_MEMORY, "Could not allocate archived fragment");
    if (filter && (filter->Flags & DADARA_FILTER_INCLUDE_PENDING) && !b.Raw(", \"IncludePending\": true").ok())
        return Fail(h, kCtxObject, DADARA_ERR_NO_MEMORY, "Could not allocate pending fragment");
    if (filter && filter->KeyId && !b.Raw(", \"KeyId\": ").Text(filter->KeyId).ok())
        return Fail(h, kCtxObject, DADARA_ERR_NO_MEMORY, "Could not allocate id fragment");
    if (filter && filter->KeyContext && !b.Raw(", \"KeyContext\": ").Text(filter->KeyContext).ok())
        return Fail(h, kCtxObject, DADARA_ERR_NO_MEMORY, "Could not allocate context fragment");

    auto numbers = [&b](const char *member, const int32_t *values, int32_t count) {
        if (!values || count <= 0)
            return true;
        b.Raw(member).Raw(": [ ");
        for (int32_t i = 0; i < count; ++i) {
            if (i)
                b.Raw(", ");
            b.Int32(static_cast<uint32_t>(values[i]));
        }
        return b.Raw(" ]").ok();
    };
    if (filter && !numbers(", \"EnvironmentFilter\"", filter->EnvironmentTypes, filter->EnvironmentTypeCount))
        return Fail(h, kCtxObject, DADARA_ERR_NO_MEMORY, "Could not allocate environment fragment");
    if (filter && !numbers(", \"ObjectTypeFilter\"", filter->ObjectTypes, filter->ObjectTypeCount))
        return Fail(h, kCtxObject, DADARA_ERR_NO_MEMORY, "Could not allocate object fragment");

    // A filter that yields no label sends no member: an empty list could
    // be read as "match nothing".
    try {
        std::vector<std::string> labels = SplitLabelFilter(h->label_filter);
        if (!labels.empty()) {
            b.Raw(", \"LabelFilter\": [ ");
            for (size_t i = 0; i < labels.size(); ++i) {
                if (i)
                    b.Raw(", ");
                b.Text(labels[i].c_str());
            }
            b.Raw(" ]");
        }
    } catch (const std::bad_alloc &) {
        return Fail(h, kCtxObject, DADARA_ERR_NO_MEMORY, "Could not allocate label filter buffer");
    }
    if (!b.ok())
        return Fail(h, kCtxObject, DADARA_ERR_NO_MEMORY, "Could not allocate label filter fragment");
    if (h->experimental_features && !b.Raw(", \"Experimental\": true").ok())
        return Fail(h, kCtxObject, DADARA_ERR_NO_MEMORY, "Could not allocate enable experimental fragment");
    b.Raw("}");
    return Finish(h, kCtxObject, b, body, length);
}

int GetHsmStoreRequest(DadAraHandle *h, const char *key_id, const char *key_context,
                       const unsigned char *public_key, int64_t public_key_length, const unsigned char *private_key,
                       int64_t private_key_length, const char *creation_timestamp,
                       const char *client_key_identifier, const char *private_key_password, char **body,
                       uint64_t *length)
{
    bool outs = ResetOut(body, length);
    if (!h)
        return 0;
    ClearErrors(h);
    if (!outs)
        return Fail(h, kCtxStore, DADARA_ERR_MISSING_ARGUMENT, "body == NULL");
    if (!key_id)
        return Fail(h, kCtxStore, DADARA_ERR_INVALID_ARGUMENT, "A KeyId is required");
    if (!LengthFits(h, kCtxStore, "public key", public_key, public_key_length) ||
        !LengthFits(h, kCtxStore, "private key", private_key, private_key_length))
        return 0;
    if (h->store_request_template.empty())
        return NoTemplate(h, kCtxStore);

    Body b;
    b.Raw(h->store_request_template);
    if (!b.Raw(", \"KeyId\": ").Text(key_id).ok())
        return Fail(h, kCtxStore, DADARA_ERR_NO_MEMORY, "Could not allocate id fragment");
    if (key_context && !b.Raw(", \"KeyContext\": ").Text(key_context).ok())
        return Fail(h, kCtxStore, DADARA_ERR_NO_MEMORY, "Could not allocate context fragment");
    if (public_key && !b.Raw(", \"PublicKey\": ").Base64(public_key, static_cast<uint64_t>(public_key_length)).ok())
        return Fail(h, kCtxStore, DADARA_ERR_NO_MEMORY, "Could not allocate public key fragment");
    if (private_key &&
        !b.Raw(", \"PrivateKey\": ").Base64(private_key, static_cast<uint64_t>(private_key_length)).ok())
        return Fail(h, kCtxStore, DADARA_ERR_NO_MEMORY, "Could not allocate private key fragment");
    if (creation_timestamp && !b.Raw(", \"KeyCreationTimestamp\": ").Text(creation_timestamp).ok())
        return Fail(h, kCtxStore, DADARA_ERR_NO_MEMORY, "Could not allocate timestamp fragment");
    if (client_key_identifier && !b.Raw(", \"ClientKeyIdentifier\": ").Text(client_key_identifier).ok())
        return Fail(h, kCtxStore, DADARA_ERR_NO_MEMORY, "Could not allocate identifier fragment");
    if (private_key_password && !b.Raw(", \"PrivateKeyPassword\": ").Text(private_key_password).ok())
        return Fail(h, kCtxStore, DADARA_ERR_NO_MEMORY, "Could not allocate password fragment");
    b.Raw("}");
    return Finish(h, kCtxStore, b, body, length);
}

int GetHsmCryptoRequest(DadAraHandle *h, const HsmObject *key, uint64_t mechanism, uint64_t client_mechanism,
                        const unsigned char *data, int64_t data_length, const unsigned char *verify_data,
                        int64_t verify_data_length, const DadAraMechanismParameter *parameter, char **body,
                        uint64_t *length)
{
    bool outs = ResetOut(body, length);
    if (!h)
        return 0;
    ClearErrors(h);
    if (!outs)
        return Fail(h, kCtxCrypto, DADARA_ERR_MISSING_ARGUMENT, "body == NULL");
    if (key && key->Pending)
        return Fail(h, kCtxCrypto, DADARA_ERR_NOT_USABLE_YET,
                    "The specified key has not been created yet and can not be used");
    if (key && !key->Token)
        return Fail(h, kCtxCrypto, DADARA_ERR_NOT_USABLE_YET,
                    "The specified key has not been uploaded yet and can not be used");
    if (!KeyNamed(h, kCtxCrypto, key) || !LengthFits(h, kCtxCrypto, "data", data, data_length) ||
        !LengthFits(h, kCtxCrypto, "verify data", verify_data, verify_data_length) ||
        !ParameterUsable(h, kCtxCrypto, parameter, false))
        return 0;
    if (h->crypto_request_template.empty())
        return NoTemplate(h, kCtxCrypto);

    Body b;
    b.Raw(h->crypto_request_template).Raw("\"KeyId\": ").Text(key->KeyId);
    if (key->KeyContext && !b.Raw(", \"KeyContext\": ").Text(key->KeyContext).ok())
        return Fail(h, kCtxCrypto, DADARA_ERR_NO_MEMORY, "Could not allocate context fragment");
    b.Raw(", \"Mechanism\": ").Unsigned(mechanism);
    if (client_mechanism != mechanism && !b.Raw(", \"ClientMechanism\": ").Unsigned(client_mechanism).ok())
        return Fail(h, kCtxCrypto, DADARA_ERR_NO_MEMORY, "Could not allocate client mechanism fragment");
    if (data && !b.Raw(", \"Data\": ").Base64(data, static_cast<uint64_t>(data_length)).ok())
        return Fail(h, kCtxCrypto, DADARA_ERR_NO_MEMORY, "Could not allocate data fragment");
    if (verify_data &&
        !b.Raw(", \"VerifyData\": ").Base64(verify_data, static_cast<uint64_t>(verify_data_length)).ok())
        return Fail(h, kCtxCrypto, DADARA_ERR_NO_MEMORY, "Could not allocate verify data fragment");
    WriteParameter(b, parameter);
    if (!b.ok())
        return Fail(h, kCtxCrypto, DADARA_ERR_NO_MEMORY, "Could not allocate parameter fragment");
    b.Raw(" }");
    return Finish(h, kCtxCrypto, b, body, length);
}

int GetHsmJwtRequest(DadAraHandle *h, const HsmObject *key, const char *header, const char *payload,
                     const unsigned char *verify_data, int64_t verify_data_length,
                     const DadAraMechanismParameter *parameter, char **body, uint64_t *length)
{
    bool outs = ResetOut(body, length);
    if (!h)
        return 0;
    ClearErrors(h);
    if (!outs)
        return Fail(h, kCtxJwt, DADARA_ERR_MISSING_ARGUMENT, "body == NULL");
    if (!KeyNamed(h, kCtxJwt, key) || !LengthFits(h, kCtxJwt, "verify data", verify_data, verify_data_length) ||
        !ParameterUsable(h, kCtxJwt, parameter, true))
        return 0;
    if (h->jwt_request_template.empty())
        return NoTemplate(h, kCtxJwt);

    Body b;
    b.Raw(h->jwt_request_template).Raw("\"KeyId\": ").Text(key->KeyId);
    if (key->KeyContext && !b.Raw(", \"KeyContext\": ").Text(key->KeyContext).ok())
        return Fail(h, kCtxJwt, DADARA_ERR_NO_MEMORY, "Could not allocate context fragment");
    b.Raw(" ");
    if (header && !b.Raw(", \"Header\": ").Text(header).ok())
        return Fail(h, kCtxJwt, DADARA_ERR_NO_MEMORY, "Could not allocate header fragment");
    if (payload && !b.Raw(", \"Payload\": ").Text(payload).ok())
        return Fail(h, kCtxJwt, DADARA_ERR_NO_MEMORY, "Could not allocate payload fragment");
    if (verify_data &&
        !b.Raw(", \"VerifyData\": ").Base64(verify_data, static_cast<uint64_t>(verify_data_length)).ok())
        return Fail(h, kCtxJwt, DADARA_ERR_NO_MEMORY, "Could not allocate verify data fragment");
    WriteParameter(b, parameter);
    if (!b.ok())
        return Fail(h, kCtxJwt, DADARA_ERR_NO_MEMORY, "Could not allocate parameter fragment");
    b.Raw(" }");
    return Finish(h, kCtxJwt, b, body, length);
}

int HsmApiFreeRequest(char *body)
{
    SecureFreeText(body);
    return 1;
}
