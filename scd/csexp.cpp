// Canonical S-expressions, the curve table, public keys of server objects,
// keygrips, and the conversion of GnuPG's private keys to DER.
#include "csexp.h"

#include "dadara/hsmapi.h"
#include "dadara/trace.h"
#include "encoding.h"
#include "mbedtls_compat.h"
#include "secure.h"

#include <mbedtls/asn1write.h>
#include <mbedtls/bignum.h>
#include <sodium.h>
#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using SecretBytes = std::vector<unsigned char, ZeroingAllocator<unsigned char>>;

struct TreeDeleter {
    void operator()(CSExp *node) const { CSExpFree(node); }
};
using Tree = std::unique_ptr<CSExp, TreeDeleter>;

void Append(CSExp *parent, CSExp *node)
{
    *parent->tail = node;
    parent->tail = &node->next;
}

bool IsList(const CSExp *node)
{
    return node->list || node->child != nullptr;
}

// The name of a list as bytes: its own value, else its first child's when
// that is an atom.
bool NameOf(const CSExp *node, const unsigned char **name, size_t *length)
{
    if (!node || !IsList(node))
        return false;
    if (node->valueLength) {
        *name = node->value;
        *length = node->valueLength;
        return true;
    }
    if (!node->child || IsList(node->child))
        return false;
    *name = node->child->value;
    *length = node->child->valueLength;
    return true;
}

bool NameIs(const CSExp *node, const char *name)
{
    const unsigned char *own = nullptr;
    size_t length = 0;
    if (!name || !NameOf(node, &own, &length))
        return false;
    return length == strlen(name) && strncasecmp(reinterpret_cast<const char *>(own), name, length) == 0;
}

// The list itself (not its first element) named name, from node along its
// siblings.
const CSExp *FindList(const CSExp *node, const char *name)
{
    for (const CSExp *n = node; n; n = n->next)
        if (NameIs(n, name))
            return n;
    return nullptr;
}

// The atom that a list (name atom) holds, or null when there is none or the
// element is a list.
const CSExp *AtomOf(const CSExp *node, const char *name)
{
    const CSExp *value = CSExpGet(node, name);
    return value && !IsList(value) ? value : nullptr;
}

size_t DecimalDigits(uint64_t value)
{
    size_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

size_t AtomSize(uint64_t length)
{
    return length ? DecimalDigits(length) + 1 + static_cast<size_t>(length) : 0;
}

bool WriteAtom(const CSExp *node, unsigned char *buffer, size_t size, size_t &pos)
{
    if (!node->valueLength)
        return true;
    char header[24];
    int n = snprintf(header, sizeof header, "%lu:", static_cast<unsigned long>(node->valueLength));
    if (n < 0 || static_cast<size_t>(n) > size - pos)
        return false;
    memcpy(buffer + pos, header, static_cast<size_t>(n));
    pos += static_cast<size_t>(n);
    if (node->valueLength > size - pos)
        return false;
    memcpy(buffer + pos, node->value, node->valueLength);
    pos += node->valueLength;
    return true;
}

bool WriteNode(const CSExp *node, unsigned char *buffer, size_t size, size_t &pos)
{
    if (!IsList(node))
        return WriteAtom(node, buffer, size, pos);
    if (pos >= size)
        return false;
    buffer[pos++] = '(';
    if (!WriteAtom(node, buffer, size, pos))
        return false;
    for (const CSExp *c = node->child; c; c = c->next)
        if (!WriteNode(c, buffer, size, pos))
            return false;
    if (pos >= size)
        return false;
    buffer[pos++] = ')';
    return true;
}

// One atom or list, detached; null on any failure.
CSExp *ParseNode(const unsigned char *text, size_t length, size_t *consumed, int depth)
{
    *consumed = 0;
    if (length == 0)
        return nullptr;
    const unsigned char *start = nullptr;
    int64_t size = CSExpParseValueSize(text, length, &start);
    if (size > 0) {
        CSExp *atom = CSExpCreate(nullptr, start, size);
        if (atom)
            *consumed = static_cast<size_t>(start - text) + static_cast<size_t>(size);
        return atom;
    }
    if (text[0] != '(' || depth >= CSEXP_MAX_DEPTH)
        return nullptr;
    size_t pos = 1;
    Tree list;
    size = CSExpParseValueSize(text + 1, length - 1, &start);
    if (size > 0) {
        list.reset(CSExpCreate(nullptr, start, size));
        pos = static_cast<size_t>(start - text) + static_cast<size_t>(size);
    } else {
        list.reset(CSExpCreate(nullptr, "", 0));
    }
    if (!list)
        return nullptr;
    list->list = true;
    while (pos < length) {
        if (text[pos] == ')') {
            *consumed = pos + 1;
            return list.release();
        }
        size_t used = 0;
        CSExp *child = ParseNode(text + pos, length - pos, &used, depth + 1);
        if (!child)
            return nullptr;
        Append(list.get(), child);
        pos += used;
    }
    return nullptr;  // the text ended inside the list
}

void DumpNode(const CSExp *node, int level)
{
    static const char kBlanks[] = "                                                                  ";
    int indent = level * 2 < static_cast<int>(sizeof kBlanks - 1) ? level * 2 : static_cast<int>(sizeof kBlanks - 1);
    bool printable = node->valueLength > 0 && node->valueLength < 256;
    for (uint64_t i = 0; printable && i < node->valueLength; ++i)
        printable = isprint(node->value[i]) != 0;
    int length = static_cast<int>(node->valueLength < INT_MAX ? node->valueLength : INT_MAX);
    if (printable)
        QTraceMessageArgs("CSexp: %.*s %d:%.*s", indent, kBlanks, length, length,
                          reinterpret_cast<const char *>(node->value));
    else
        QTraceMessageArgs("CSexp: %.*s %d:<%d bytes>", indent, kBlanks, length, length);
    for (const CSExp *c = node->child; c; c = c->next)
        DumpNode(c, level + 1);
}

// Big-endian bytes of a hex text with an optional '-' (the magnitude).
bool HexBytes(const char *hex, Bytes &out)
{
    out.clear();
    if (!hex)
        return false;
    if (*hex == '-')
        ++hex;
    size_t n = strlen(hex);
    if (n == 0)
        return false;
    out.reserve(n / 2 + 1);
    size_t i = 0;
    if (n % 2) {
        int v = HexDigitValue(static_cast<unsigned char>(hex[0]));
        if (v < 0)
            return false;
        out.push_back(static_cast<unsigned char>(v));
        i = 1;
    }
    for (; i < n; i += 2) {
        int hi = HexDigitValue(static_cast<unsigned char>(hex[i]));
        int lo = HexDigitValue(static_cast<unsigned char>(hex[i + 1]));
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return true;
}

struct Mpi {
    mbedtls_mpi value;
    Mpi() { mbedtls_mpi_init(&value); }
    ~Mpi() { mbedtls_mpi_free(&value); }
    Mpi(const Mpi &) = delete;
    Mpi &operator=(const Mpi &) = delete;
};

struct PkContext {
    mbedtls_pk_context ctx;
    PkContext() { mbedtls_pk_init(&ctx); }
    ~PkContext() { mbedtls_pk_free(&ctx); }
    PkContext(const PkContext &) = delete;
    PkContext &operator=(const PkContext &) = delete;
};

// A new buffer holding the bytes and a spare terminator byte.
unsigned char *Keep(const unsigned char *bytes, size_t length)
{
    auto *copy = static_cast<unsigned char *>(malloc(length + 1));
    if (!copy)
        return nullptr;
    memcpy(copy, bytes, length);
    copy[length] = 0;
    return copy;
}

void FreeSecret(unsigned char *bytes, size_t length)
{
    SecureWipe(bytes, length);
    free(bytes);
}

// Hands the results over; on a failed allocation nothing is handed over.
int KeepResults(const unsigned char *priv, size_t privLength, const unsigned char *pub, size_t pubLength,
                unsigned char **privateDer, size_t *privateLength, unsigned char **publicDer, size_t *publicLength)
{
    unsigned char *privCopy = nullptr;
    unsigned char *pubCopy = nullptr;
    if (privateDer && !(privCopy = Keep(priv, privLength)))
        return CSEXP_ERR_MEMORY;
    if (publicDer && !(pubCopy = Keep(pub, pubLength))) {
        FreeSecret(privCopy, privLength);
        return CSEXP_ERR_MEMORY;
    }
    if (privateDer) {
        *privateDer = privCopy;
        if (privateLength)
            *privateLength = privLength;
    }
    if (publicDer) {
        *publicDer = pubCopy;
        if (publicLength)
            *publicLength = pubLength;
    }
    return 0;
}

constexpr unsigned char kEd25519Oid[] = {0x2B, 0x65, 0x70};  // 1.3.101.112

int ExportEd25519(const CSExp *first, unsigned char **privateDer, size_t *privateLength, unsigned char **publicDer,
                  size_t *publicLength)
{
    const CSExp *d = AtomOf(first, "d");
    const CSExp *q = AtomOf(first, "q");
    if (!d || !q)
        return CSEXP_ERR_BAD_KEY;
    const unsigned char *point = q->value;
    size_t pointLength = q->valueLength;
    if (pointLength == crypto_sign_PUBLICKEYBYTES + 1 && point[0] == 0x40) {
        ++point;
        --pointLength;
    }
    // Ed448's 57-byte points have no place under this curve.
    if (pointLength != crypto_sign_PUBLICKEYBYTES || d->valueLength != crypto_sign_SEEDBYTES)
        return CSEXP_ERR_BAD_KEY;
    if (sodium_init() < 0)
        return CSEXP_ERR_CONVERSION;
    unsigned char derived[crypto_sign_PUBLICKEYBYTES];
    unsigned char expanded[crypto_sign_SECRETKEYBYTES];
    int rc = crypto_sign_seed_keypair(derived, expanded, d->value);
    SecureWipe(expanded, sizeof expanded);
    if (rc != 0)
        return CSEXP_ERR_CONVERSION;
    if (memcmp(derived, point, sizeof derived) != 0)
        return CSEXP_ERR_BAD_KEY;

    // Written backwards, each area from its end.
    unsigned char privArea[128];
    unsigned char pubArea[128];
    unsigned char *p = privArea + sizeof privArea;
    size_t length = 0, inner = 0, algorithm = 0;
    int ok = 1;
    auto add = [&ok](int written, size_t &into) {
        if (written < 0)
            ok = 0;
        else
            into += static_cast<size_t>(written);
    };
    add(mbedtls_asn1_write_raw_buffer(&p, privArea, d->value, d->valueLength), inner);
    add(mbedtls_asn1_write_len(&p, privArea, inner), inner);
    add(mbedtls_asn1_write_tag(&p, privArea, MBEDTLS_ASN1_OCTET_STRING), inner);
    length += inner;
    add(mbedtls_asn1_write_len(&p, privArea, inner), length);
    add(mbedtls_asn1_write_tag(&p, privArea, MBEDTLS_ASN1_OCTET_STRING), length);
    add(mbedtls_asn1_write_oid(&p, privArea, reinterpret_cast<const char *>(kEd25519Oid), sizeof kEd25519Oid),
        algorithm);
    add(mbedtls_asn1_write_len(&p, privArea, algorithm), algorithm);
    add(mbedtls_asn1_write_tag(&p, privArea, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE), algorithm);
    length += algorithm;
    add(mbedtls_asn1_write_int(&p, privArea, 0), length);
    add(mbedtls_asn1_write_len(&p, privArea, length), length);
    add(mbedtls_asn1_write_tag(&p, privArea, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE), length);
    const unsigned char *priv = p;
    size_t privLength = length;

    p = pubArea + sizeof pubArea;
    length = 0;
    algorithm = 0;
    add(mbedtls_asn1_write_bitstring(&p, pubArea, point, pointLength * 8), length);
    add(mbedtls_asn1_write_oid(&p, pubArea, reinterpret_cast<const char *>(kEd25519Oid), sizeof kEd25519Oid),
        algorithm);
    add(mbedtls_asn1_write_len(&p, pubArea, algorithm), algorithm);
    add(mbedtls_asn1_write_tag(&p, pubArea, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE), algorithm);
    length += algorithm;
    add(mbedtls_asn1_write_len(&p, pubArea, length), length);
    add(mbedtls_asn1_write_tag(&p, pubArea, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE), length);

    int result = ok ? KeepResults(priv, privLength, p, length, privateDer, privateLength, publicDer, publicLength)
                    : CSEXP_ERR_CONVERSION;
    SecureWipe(privArea, sizeof privArea);
    return result;
}

// One DER writer of Mbed TLS into a growing buffer; the result is moved to
// the buffer's start. False when writing failed.
template <class Writer>
bool WriteDer(Writer write, SecretBytes &out)
{
    constexpr size_t kLimit = 1u << 20;
    try {
        for (size_t size = 4096; size <= kLimit; size *= 2) {
            out.assign(size, 0);
            int n = write(out.data(), out.size());
            if (n == MBEDTLS_ERR_ASN1_BUF_TOO_SMALL)
                continue;
            if (n <= 0)
                return false;
            size_t length = static_cast<size_t>(n);
            memmove(out.data(), out.data() + out.size() - length, length);
            SecureWipe(out.data() + length, out.size() - length);
            out.resize(length);
            return true;
        }
    } catch (const std::bad_alloc &) {
    }
    return false;
}

int ExportPk(mbedtls_pk_context *pk, unsigned char **privateDer, size_t *privateLength, unsigned char **publicDer,
             size_t *publicLength)
{
    if (compat::PkCheckPair(pk, pk) != 0)
        return CSEXP_ERR_BAD_KEY;
    SecretBytes priv, pub;
    if (!WriteDer([pk](unsigned char *b, size_t n) { return mbedtls_pk_write_key_der(pk, b, n); }, priv) ||
        !WriteDer([pk](unsigned char *b, size_t n) { return mbedtls_pk_write_pubkey_der(pk, b, n); }, pub))
        return CSEXP_ERR_CONVERSION;
    return KeepResults(priv.data(), priv.size(), pub.data(), pub.size(), privateDer, privateLength, publicDer,
                       publicLength);
}

// Numbers of RSA keys above 16384 bits are refused before any arithmetic.
constexpr size_t kMaxRsaBytes = 2048;

int ExportRsa(const CSExp *first, unsigned char **privateDer, size_t *privateLength, unsigned char **publicDer,
              size_t *publicLength)
{
    PkContext pk;
    if (mbedtls_pk_setup(&pk.ctx, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) != 0)
        return CSEXP_ERR_CONVERSION;
    mbedtls_rsa_context *rsa = mbedtls_pk_rsa(pk.ctx);
    for (const CSExp *c = first; c; c = c->next) {
        // One-letter lists with one atom.
        if (!IsList(c) || c->valueLength != 1 || !c->child || IsList(c->child) || c->child->next)
            continue;
        const unsigned char *v = c->child->value;
        size_t n = c->child->valueLength;
        if (n > kMaxRsaBytes)
            return CSEXP_ERR_BAD_KEY;
        int rc = 0;
        switch (tolower(c->value[0])) {
        case 'n': rc = mbedtls_rsa_import_raw(rsa, v, n, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0); break;
        case 'p': rc = mbedtls_rsa_import_raw(rsa, nullptr, 0, v, n, nullptr, 0, nullptr, 0, nullptr, 0); break;
        case 'q': rc = mbedtls_rsa_import_raw(rsa, nullptr, 0, nullptr, 0, v, n, nullptr, 0, nullptr, 0); break;
        case 'd': rc = mbedtls_rsa_import_raw(rsa, nullptr, 0, nullptr, 0, nullptr, 0, v, n, nullptr, 0); break;
        case 'e': rc = mbedtls_rsa_import_raw(rsa, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, v, n); break;
        default: break;  // u, and anything else, is derived or not needed
        }
        if (rc != 0)
            return CSEXP_ERR_BAD_KEY;
    }
    if (mbedtls_rsa_complete(rsa) != 0 || mbedtls_rsa_check_privkey(rsa) != 0)
        return CSEXP_ERR_BAD_KEY;
    return ExportPk(&pk.ctx, privateDer, privateLength, publicDer, publicLength);
}

int ExportEc(const CSExp *first, const CSExp *curve, unsigned char **privateDer, size_t *privateLength,
             unsigned char **publicDer, size_t *publicLength)
{
    static const struct {
        const char *name;
        mbedtls_ecp_group_id id;
    } kGroups[] = {
        {"NIST P-521", MBEDTLS_ECP_DP_SECP521R1},
        {"NIST P-384", MBEDTLS_ECP_DP_SECP384R1},
        {"NIST P-256", MBEDTLS_ECP_DP_SECP256R1},
    };
    mbedtls_ecp_group_id id = MBEDTLS_ECP_DP_NONE;
    for (const auto &g : kGroups)
        if (curve->valueLength == strlen(g.name) &&
            strncasecmp(reinterpret_cast<const char *>(curve->value), g.name, curve->valueLength) == 0)
            id = g.id;
    if (id == MBEDTLS_ECP_DP_NONE)
        return CSEXP_ERR_ALGORITHM;
    const CSExp *d = AtomOf(first, "d");
    const CSExp *q = AtomOf(first, "q");
    if (!d || !q)
        return CSEXP_ERR_BAD_KEY;
    PkContext pk;
    if (mbedtls_pk_setup(&pk.ctx, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0)
        return CSEXP_ERR_CONVERSION;
    mbedtls_ecp_keypair *key = mbedtls_pk_ec(pk.ctx);
    if (mbedtls_ecp_group_load(&compat::EcGroup(key), id) != 0)
        return CSEXP_ERR_CONVERSION;
    if (mbedtls_mpi_read_binary(&compat::EcSecret(key), d->value, d->valueLength) != 0 ||
        mbedtls_ecp_check_privkey(&compat::EcGroup(key), &compat::EcSecret(key)) != 0 ||
        compat::EcpReadUncompressedPoint(&compat::EcGroup(key), &compat::EcPublic(key), q->value,
                                         q->valueLength) != 0 ||
        mbedtls_ecp_check_pubkey(&compat::EcGroup(key), &compat::EcPublic(key)) != 0)
        return CSEXP_ERR_BAD_KEY;
    return ExportPk(&pk.ctx, privateDer, privateLength, publicDer, publicLength);
}

}  // namespace

// --- Tree --------------------------------------------------------------------

CSExp *CSExpCreate(CSExp *parent, const void *bytes, int64_t length)
{
    size_t n;
    if (length == -1) {
        if (!bytes)
            return nullptr;
        n = strlen(static_cast<const char *>(bytes));
    } else if (length < 0 || static_cast<uint64_t>(length) > SIZE_MAX - sizeof(CSExp) - 1) {
        return nullptr;
    } else {
        n = static_cast<size_t>(length);
    }
    auto *node = static_cast<CSExp *>(calloc(1, sizeof(CSExp) + n + 1));
    if (!node)
        return nullptr;
    node->value = reinterpret_cast<unsigned char *>(node + 1);
    if (bytes && n)
        memcpy(node->value, bytes, n);
    node->valueLength = n;
    node->tail = &node->child;
    if (parent)
        Append(parent, node);
    return node;
}

int CSExpFree(CSExp *root)
{
    if (!root)
        return 0;
    CSExp *c = root->child;
    while (c) {
        CSExp *next = c->next;
        CSExpFree(c);
        c = next;
    }
    SecureWipe(root->value, root->valueLength);
    free(root);
    return 1;
}

const char *CSExpGetName(const CSExp *node)
{
    const unsigned char *name = nullptr;
    size_t length = 0;
    return NameOf(node, &name, &length) ? reinterpret_cast<const char *>(name) : nullptr;
}

int CSExpCheckName(const CSExp *node, const char *name)
{
    return NameIs(node, name) ? 1 : 0;
}

CSExp *CSExpGet(const CSExp *node, const char *name)
{
    const CSExp *list = FindList(node, name);
    if (!list)
        return nullptr;
    return list->valueLength ? list->child : list->child ? list->child->next : nullptr;
}

size_t CSExpsize(const CSExp *node)
{
    if (!node)
        return 0;
    if (!IsList(node))
        return AtomSize(node->valueLength);
    size_t total = 2 + AtomSize(node->valueLength);
    for (const CSExp *c = node->child; c; c = c->next)
        total += CSExpsize(c);
    return total;
}

int64_t CSExpwrite(const CSExp *node, unsigned char *buffer, size_t size)
{
    if (!node || (!buffer && size))
        return -1;
    size_t pos = 0;
    if (!WriteNode(node, buffer, size, pos))
        return -1;
    return static_cast<int64_t>(pos);
}

unsigned char *CSExpOut(const CSExp *node, size_t *length)
{
    if (length)
        *length = 0;
    if (!node)
        return nullptr;
    size_t size = CSExpsize(node);
    auto *out = static_cast<unsigned char *>(malloc(size + 1));
    if (!out)
        return nullptr;
    int64_t written = CSExpwrite(node, out, size);
    if (written < 0 || static_cast<size_t>(written) != size) {
        free(out);
        return nullptr;
    }
    out[size] = 0;
    if (length)
        *length = size;
    return out;
}

int64_t CSExpParseValueSize(const unsigned char *text, size_t length, const unsigned char **start)
{
    if (start)
        *start = nullptr;
    if (!text || length < 2)
        return -1;
    if (!isdigit(text[0]))
        return -2;
    uint64_t value = 0;
    size_t i = 0;
    while (i < length && isdigit(text[i])) {
        unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Saturates: any such length runs past the end of the text.
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
        ++i;
    }
    if (i == length)
        return -3;
    if (text[i] != ':')
        return memchr(text + i, ':', length - i) ? -4 : -3;
    size_t header = i + 1;
    if (value > length - header)
        return -5;
    if (start)
        *start = text + header;
    return static_cast<int64_t>(value);
}

CSExp *CSExpParse(CSExp *parent, const unsigned char *text, size_t length, size_t *consumed)
{
    size_t used = 0;
    if (consumed)
        *consumed = 0;
    if (!text)
        return nullptr;
    CSExp *node = ParseNode(text, length, &used, 0);
    if (!node)
        return nullptr;
    if (parent)
        Append(parent, node);
    if (consumed)
        *consumed = used;
    return node;
}

void CSExpDump(const CSExp *node)
{
    if (node)
        DumpNode(node, 0);
}

// --- Numbers -------------------------------------------------------------------

int addBinParam(CSExp *list, int flags, const char *name, const unsigned char *bytes, size_t length)
{
    if (!list || !name || (!bytes && length))
        return 0;
    Bytes value;
    try {
        if (flags & (CSEXP_PREFIX_04 | CSEXP_PREFIX_40)) {
            value.push_back(flags & CSEXP_PREFIX_40 ? 0x40 : 0x04);
            value.insert(value.end(), bytes, bytes + length);
        } else {
            size_t skip = 0;
            while (skip < length && bytes[skip] == 0)
                ++skip;
            if (skip == length) {
                value.push_back(0);  // zero: one byte, never an empty atom
            } else {
                if ((flags & CSEXP_STANDARD) && (bytes[skip] & 0x80))
                    value.push_back(0);
                value.insert(value.end(), bytes + skip, bytes + length);
            }
        }
    } catch (const std::bad_alloc &) {
        return 0;
    }
    CSExp *param = CSExpCreate(list, name, -1);
    if (!param)
        return 0;
    return CSExpCreate(param, value.data(), static_cast<int64_t>(value.size())) ? 1 : 0;
}

int addMPIParam(CSExp *list, int flags, const char *name, const mbedtls_mpi *number)
{
    if (!number)
        return 0;
    Bytes magnitude;
    try {
        magnitude.resize(mbedtls_mpi_size(number));
    } catch (const std::bad_alloc &) {
        return 0;
    }
    if (mbedtls_mpi_write_binary(number, magnitude.data(), magnitude.size()) != 0)
        return 0;
    return addBinParam(list, flags, name, magnitude.data(), magnitude.size());
}

int addHexParam(CSExp *list, int flags, const char *name, const char *hex)
{
    if (!hex)
        return 0;
    Mpi number;
    if (mbedtls_mpi_read_string(&number.value, 16, hex) != 0)
        return 0;
    return addMPIParam(list, flags, name, &number.value);
}

// --- Curves ----------------------------------------------------------------------

const CurveEntry CurvesTable[] = {
    {"Ed25519", 256, "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED", "-01",
     "-2DFC9311D490018C7338BF8688861767FF8FF5B2BEBE27548A14B235ECA6874A",
     "1000000000000000000000000000000014DEF9DEA2F79CD65812631A5CF5D3ED",
     "04216936D3CD6E53FEC0A4E231FDD6DC5C692CC7609525A7B2C9562D608F25D51A"
     "6666666666666666666666666666666666666666666666666666666666666658",
     8, "1.3.6.1.4.1.11591.15.1", "092b06010401da470f01", 32, "ed25519", "25519"},
    {"NIST P-256", 256, "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",
     "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC",
     "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B",
     "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551",
     "046B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
     "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5",
     1, "1.2.840.10045.3.1.7", "082A8648CE3D030107", 65, "nistp256", "P256"},
    {"NIST P-384", 384,
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFC",
     "B3312FA7E23EE7E4988E056BE3F82D19181D9C6EFE8141120314088F5013875AC656398D8A2ED19D2A85C8EDD3EC2AEF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF581A0DB248B0A77AECEC196ACCC52973",
     "04AA87CA22BE8B05378EB1C71EF320AD746E1D3B628BA79B9859F741E082542A385502F25DBF55296C3A545E3872760AB7"
     "3617DE4A96262C6F5D9E98BF9292DC29F8F41DBD289A147CE9DA3113B5F0B8C00A60B1CE1D7E819D7A431D7C90EA0E5F",
     1, "1.3.132.0.34", "052b81040022", 97, "nistp384", "P384"},
    {"NIST P-521", 521,
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFC",
     "0051953EB9618E1C9A1F929A21A0B68540EEA2DA725B99B315F3B8B489918EF109E156193951EC7E937B1652C0BD3BB1BF07"
     "3573DF883D2C34F1EF451FD46B503F00",
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFA51868783BF2F966B7FCC0148F709A5D03"
     "BB5C9B8899C47AEBB6FB71E91386409",
     "0400C6858E06B70404E9CD9E3ECB662395B4429C648139053FB521F828AF606B4D3DBAA14B5E77EFE75928FE1DC127A2FFA8"
     "DE3348B3C1856A429BF97E7E31C2E5BD66011839296A789A3BC0045C8A5FB42C7D1BD998F54449579B446817AFBD17273E66"
     "2C97EE72995EF42640C550B9013FAD0761353C7086A272C24088BE94769FD16650",
     1, "1.3.132.0.35", "052b81040023", 133, "nistp521", "P521"},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr},
};

const CurveEntry *FindCurve(const char *name)
{
    if (!name)
        return nullptr;
    for (const CurveEntry *c = CurvesTable; c->name; ++c)
        if (strcasecmp(c->name, name) == 0)
            return c;
    return nullptr;
}

const CurveEntry *CurveOfObject(const HsmObject *object)
{
    if (!object || object->ObjectType != HSM_CLASS_PUBLIC_KEY || !object->PublicKey.Curve)
        return nullptr;
    for (const CurveEntry *c = CurvesTable; c->name; ++c)
        if (strcasecmp(c->serverName, object->PublicKey.Curve) == 0)
            return c;
    return nullptr;
}

const char *getCurve(const HsmObject *object, int shortName)
{
    const CurveEntry *curve = CurveOfObject(object);
    if (!curve)
        return nullptr;
    return shortName ? curve->shortName : curve->name;
}

bool CurveOidBytes(const CurveEntry *curve, std::vector<unsigned char> &oid)
{
    try {
        return curve && HexBytes(curve->oidHex, oid) && !oid.empty() && oid[0] == oid.size() - 1;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool GetPublicPoint(const HsmObject *object, const CurveEntry **curveOut, const unsigned char **pointOut,
                    size_t *lengthOut)
{
    const CurveEntry *curve = CurveOfObject(object);
    if (!curve)
        return false;
    const HsmPublicKeyPart &key = object->PublicKey;
    bool eddsa = strcmp(curve->name, "Ed25519") == 0;
    if (key.KeyType != (eddsa ? HSM_KEY_EDDSA : HSM_KEY_EC))
        return false;
    const unsigned char *point = key.ECPoint;
    uint64_t length = key.ECPointLength;
    if (!point)
        return false;
    if (length != curve->pointLength) {
        // A DER OCTET STRING around the point, taken off by its length.
        if (length < 2 || point[0] != 0x04)
            return false;
        uint64_t header = 2, content = point[1];
        if (point[1] == 0x81 && length >= 3) {
            header = 3;
            content = point[2];
        } else if (point[1] >= 0x80) {
            return false;
        }
        if (header + content != length || content != curve->pointLength)
            return false;
        point += header;
        length = content;
    }
    if (!eddsa && point[0] != 0x04)
        return false;
    if (curveOut)
        *curveOut = curve;
    *pointOut = point;
    *lengthOut = static_cast<size_t>(length);
    return true;
}

// --- Keys --------------------------------------------------------------------------

CSExp *CSExpFromHsmObject(const HsmObject *object, int flags)
{
    if (!object || object->ObjectType != HSM_CLASS_PUBLIC_KEY)
        return nullptr;
    const HsmPublicKeyPart &key = object->PublicKey;
    const int number = flags & CSEXP_STANDARD;
    Tree root(CSExpCreate(nullptr, "public-key", -1));
    if (!root)
        return nullptr;
    if (key.KeyType == HSM_KEY_RSA) {
        if (!key.Modulus || !key.ModulusLength || !key.Exponent || !key.ExponentLength)
            return nullptr;
        CSExp *rsa = CSExpCreate(root.get(), "rsa", -1);
        if (!rsa || !addBinParam(rsa, number, "n", key.Modulus, key.ModulusLength) ||
            !addBinParam(rsa, number, "e", key.Exponent, key.ExponentLength))
            return nullptr;
        return root.release();
    }
    if (key.KeyType != HSM_KEY_EC && key.KeyType != HSM_KEY_EDDSA)
        return nullptr;
    const CurveEntry *curve = nullptr;
    const unsigned char *point = nullptr;
    size_t pointLength = 0;
    if (!GetPublicPoint(object, &curve, &point, &pointLength))
        return nullptr;
    bool eddsa = key.KeyType == HSM_KEY_EDDSA;
    CSExp *ecc = CSExpCreate(root.get(), "ecc", -1);
    if (!ecc)
        return nullptr;
    if (flags & CSEXP_EXPLICIT_CURVE) {
        Bytes oid;
        CSExp *oidList = nullptr;
        if (!addHexParam(ecc, 0, "p", curve->p) || !addHexParam(ecc, 0, "a", curve->a) ||
            !addHexParam(ecc, 0, "b", curve->b) || !addHexParam(ecc, 0, "g", curve->g) ||
            !addHexParam(ecc, 0, "n", curve->n) || !CurveOidBytes(curve, oid) ||
            !(oidList = CSExpCreate(ecc, "oid", -1)) ||
            !CSExpCreate(oidList, oid.data(), static_cast<int64_t>(oid.size())))
            return nullptr;
    } else {
        CSExp *name = CSExpCreate(ecc, "curve", -1);
        if (!name || !CSExpCreate(name, curve->name, -1))
            return nullptr;
    }
    if (eddsa) {
        CSExp *list = CSExpCreate(ecc, "flags", -1);
        if (!list || !CSExpCreate(list, "eddsa", -1))
            return nullptr;
    }
    if (!addBinParam(ecc, eddsa ? (number | CSEXP_PREFIX_40) : number, "q", point, pointLength))
        return nullptr;
    return root.release();
}

int ComputeKeygrip(const HsmObject *object, unsigned char grip[20])
{
    if (!object || !grip || object->ObjectType != HSM_CLASS_PUBLIC_KEY)
        return 0;
    uint32_t type = object->PublicKey.KeyType;
    if (type == HSM_KEY_RSA) {
        Tree key(CSExpFromHsmObject(object, CSEXP_STANDARD));
        const CSExp *n = key ? AtomOf(CSExpGet(CSExpGet(key.get(), "public-key"), "rsa"), "n") : nullptr;
        return n && compat::Sha1(n->value, n->valueLength, grip) == 0 ? 1 : 0;
    }
    if (type != HSM_KEY_EC && type != HSM_KEY_EDDSA)
        return 0;
    Tree key(CSExpFromHsmObject(object, CSEXP_EXPLICIT_CURVE));
    const CSExp *first = key ? CSExpGet(CSExpGet(key.get(), "public-key"), "ecc") : nullptr;
    const CSExp *q = AtomOf(first, "q");
    if (!q)
        return 0;
    Bytes text;
    try {
        for (const char *name : {"p", "a", "b", "g", "n"}) {
            const CSExp *list = FindList(first, name);
            if (!list)
                return 0;
            size_t at = text.size();
            text.resize(at + CSExpsize(list));
            if (CSExpwrite(list, text.data() + at, text.size() - at) != static_cast<int64_t>(text.size() - at))
                return 0;
        }
        // EdDSA's point without its 0x40 prefix, at its full 32 bytes.
        size_t skip = type == HSM_KEY_EDDSA ? 1 : 0;
        if (q->valueLength <= skip)
            return 0;
        char head[32];
        int n = snprintf(head, sizeof head, "(1:q%lu:", static_cast<unsigned long>(q->valueLength - skip));
        text.insert(text.end(), head, head + n);
        text.insert(text.end(), q->value + skip, q->value + q->valueLength);
        text.push_back(')');
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return compat::Sha1(text.data(), text.size(), grip) == 0 ? 1 : 0;
}

int CSExpExportPrivateKey(const CSExp *tree, unsigned char **privateDer, size_t *privateLength,
                          unsigned char **publicDer, size_t *publicLength)
{
    if (privateDer)
        *privateDer = nullptr;
    if (privateLength)
        *privateLength = 0;
    if (publicDer)
        *publicDer = nullptr;
    if (publicLength)
        *publicLength = 0;
    const CSExp *algorithm = CSExpGet(tree, "private-key");
    if (!algorithm)
        return CSEXP_ERR_BAD_KEY;
    if (const CSExp *first = CSExpGet(algorithm, "rsa"))
        return ExportRsa(first, privateDer, privateLength, publicDer, publicLength);
    const CSExp *first = CSExpGet(algorithm, "ecc");
    if (!first)
        return CSEXP_ERR_ALGORITHM;
    const CSExp *curve = AtomOf(first, "curve");
    if (!curve)
        return CSEXP_ERR_BAD_KEY;
    if (curve->valueLength == 7 && strncasecmp(reinterpret_cast<const char *>(curve->value), "Ed25519", 7) == 0)
        return ExportEd25519(first, privateDer, privateLength, publicDer, publicLength);
    return ExportEc(first, curve, privateDer, privateLength, publicDer, publicLength);
}
