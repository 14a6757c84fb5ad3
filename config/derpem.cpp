// Encodings of server objects for export: the SubjectPublicKeyInfo of a
// public-key object built from its key fields, and the DER and PEM writers
// of certificates and public keys.
#include "derpem.h"

#include "clientconfig.h"
#include "dadara/tls.h"

#include <mbedtls/base64.h>
#include <mbedtls/pem.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Object identifiers, DER-encoded with their tag and length.
const Bytes kRsaEncryption = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
// An EC algorithm identifier is this value followed directly by that of one of the curves below,
// both inside one SEQUENCE.
const Bytes kEcPublicKey = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
const Bytes kPrime256v1 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const Bytes kSecp384r1 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
const Bytes kSecp521r1 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
// The two Edwards-curve identifiers stand alone in their SEQUENCE, with no parameters after them.
const Bytes kEd25519 = {0x06, 0x03, 0x2B, 0x65, 0x70};
const Bytes kEd448 = {0x06, 0x03, 0x2B, 0x65, 0x71};
// Follows the RSA identifier as its parameters, which must be present as an explicit NULL.
const Bytes kNull = {0x05, 0x00};

// The length of the point is all that tells the two Edwards curves apart in pubKeyToASN1, where
// the object's Curve field is not consulted.
constexpr size_t kEd25519PointLength = 32;
constexpr size_t kEd448PointLength = 57;
// The public key of a certificate is encoded into a buffer of this size,
// grown by as much again until it fits.
constexpr size_t kKeyBufferStep = 10240;

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kBitString = 0x03;

void Append(Bytes &out, const Bytes &part)
{
    out.insert(out.end(), part.begin(), part.end());
}

// The leading octet of the content counts the unused bits in the last byte, so the encoded length
// is one more than the data: 32 bytes of key give 03 21 00 and then the key.
Bytes BitString(const unsigned char *bits, size_t length)
{
    Bytes content{0};  // no unused bits
    content.insert(content.end(), bits, bits + length);
    return DerTlv(kBitString, content);
}

// Matches without regard to case, so "p256" works too. The result points at a constant of this
// file and must not be freed; null means the curve is missing or not one of the three.
const Bytes *NamedCurve(const char *curve)
{
    if (!curve)
        return nullptr;
    if (strcasecmp(curve, "P256") == 0)
        return &kPrime256v1;
    if (strcasecmp(curve, "P384") == 0)
        return &kSecp384r1;
    if (strcasecmp(curve, "P521") == 0)
        return &kSecp521r1;
    return nullptr;
}

int KeyTypeNotSupported()
{
    CLIError(0, "Key type not supported.\n");
    return -812;
}

// Prints the message and gives back the code, so that pubKeyToASN1 can return both in one
// statement. A missing label is shown as an empty name.
int NoKeyMaterial(const HsmObject *object)
{
    CLIError(0, "The public key '%s' holds no key material.\n",
             CLIVisibleText(object->Label ? object->Label : "").c_str());
    return -702;
}

// Accepts a null object, so callers may test the object and its data in one step.
bool HasCertificate(const HsmObject *object)
{
    return object && object->Certificate.Value && object->Certificate.ValueLength > 0;
}

void NoCertificate(const HsmObject *object)
{
    CLIError(0, "The certificate '%s' holds no certificate data.\n",
             CLIVisibleText(object && object->Label ? object->Label : "").c_str());
}

bool WriteToStream(FILE *file, const void *data, size_t length)
{
    // errno is reset first so that a value left by an earlier call is not reported as the cause of
    // this write.
    errno = 0;
    // An empty write succeeds without touching data, which may then be null. A short count from
    // fwrite is a failure.
    if (length == 0 || fwrite(data, 1, length, file) == length)
        return true;
    // The C standard does not oblige fwrite to set errno; EIO makes sure the callers, which print
    // errno, never show 0 for a failed write.
    if (errno == 0)
        errno = EIO;
    return false;
}

// The PEM block of DER bytes under the RFC 7468 label, without a
// terminating zero: 0, or the Mbed TLS error.
int PemBlock(const char *label, const unsigned char *der, size_t length, std::string &out)
{
    const std::string header = std::string("-----BEGIN ") + label + "-----\n";
    const std::string footer = std::string("-----END ") + label + "-----\n";
    size_t needed = 0;
    // The first call passes no buffer and serves only to learn the size; the "too small" error is
    // therefore the expected answer.
    int rc = mbedtls_pem_write_buffer(header.c_str(), footer.c_str(), der, length, nullptr, 0, &needed);
    // Any other error is passed on. A 0 here would mean that nothing was encoded, so it is turned
    // into an error: 0 from this function has to mean that out is filled.
    if (rc != MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL)
        return rc != 0 ? rc : MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL;
    Bytes buffer(needed);
    rc = mbedtls_pem_write_buffer(header.c_str(), footer.c_str(), der, length, buffer.data(), buffer.size(),
                                  &needed);
    if (rc != 0)
        return rc;
    // The length counts the terminating zero.
    out.assign(reinterpret_cast<const char *>(buffer.data()), needed > 0 ? needed - 1 : 0);
    return 0;
}

// A certificate parsed by Mbed TLS, freed on every path.
struct ParsedCertificate {
    // Initialised before anything else can happen, so the destructor may free the structure even
    // when parsing failed or never ran.
    ParsedCertificate() { mbedtls_x509_crt_init(&crt); }
    ~ParsedCertificate() { mbedtls_x509_crt_free(&crt); }
    // A copy would share the pointers inside crt, and both destructors would free them.
    ParsedCertificate(const ParsedCertificate &) = delete;
    ParsedCertificate &operator=(const ParsedCertificate &) = delete;
    mbedtls_x509_crt crt;
};

// Where the public key of a certificate failed to come out.
enum class KeyStep { Parse, Encode };

// The DER SubjectPublicKeyInfo of a certificate's key, as Mbed TLS writes
// it: 0, or the Mbed TLS error with the step that failed. Throws
// std::bad_alloc.
int CertificatePublicKey(const HsmObject *object, Bytes &der, KeyStep &step)
{
    // Set before each stage starts, so after a failure the caller reads here which stage it was
    // and picks its return code accordingly.
    step = KeyStep::Parse;
    ParsedCertificate parsed;
    int rc = mbedtls_x509_crt_parse_der(&parsed.crt, object->Certificate.Value, object->Certificate.ValueLength);
    if (rc != 0)
        return rc;
    step = KeyStep::Encode;
    Bytes buffer(kKeyBufferStep);
    // Each round retries the whole encoding with a larger buffer. Growth stops once the buffer
    // exceeds the certificate: for one of 25000 bytes the sizes tried are at most 10240, 20480 and
    // 30720, and after that "too small" is returned as an error.
    for (;;) {
        int written = mbedtls_pk_write_pubkey_der(&parsed.crt.pk, buffer.data(), buffer.size());
        // The key is part of the certificate: it never needs more room than
        // the whole certificate and one step.
        if (written == MBEDTLS_ERR_ASN1_BUF_TOO_SMALL && buffer.size() <= object->Certificate.ValueLength) {
            buffer.resize(buffer.size() + kKeyBufferStep);
            continue;
        }
        // Negative values are Mbed TLS errors; otherwise written is the number of bytes produced.
        if (written < 0)
            return written;
        // The writer fills the buffer from its end.
        der.assign(buffer.end() - written, buffer.end());
        return 0;
    }
}

// A DER name as text, as the certificate lines of a verbose export show it.
std::string NameText(const unsigned char *der, uint64_t length)
{
    // The zero fill makes the result an empty string if the call writes nothing. An allocation
    // failure passes up to writeHsmObjectCertPEM, which handles it.
    std::vector<char> text(65536, '\0');
    DadAraUtilGetX509Name(der, static_cast<size_t>(length), text.data(), text.size());
    return text.data();
}

}  // namespace

// Builds tag, length and content. Lengths below 128 take one byte; longer ones take a byte of 0x80
// plus the number of length bytes, then the length itself, highest byte first. A content of 300
// bytes (0x012C) gets the length 82 01 2C, one of 128 bytes gets 81 80.
Bytes DerTlv(unsigned char tag, const Bytes &content)
{
    Bytes out{tag};
    const size_t length = content.size();
    if (length < 0x80) {
        out.push_back(static_cast<unsigned char>(length));
    } else {
        unsigned char digits[sizeof(size_t)];
        size_t count = 0;
        // Collects the length lowest byte first; the loop further down emits the digits in
        // reverse. One digit per byte of size_t is always enough room.
        for (size_t rest = length; rest; rest >>= 8)
            digits[count++] = static_cast<unsigned char>(rest & 0xFF);
        out.push_back(static_cast<unsigned char>(0x80 | count));
        while (count)
            out.push_back(digits[--count]);
    }
    Append(out, content);
    return out;
}

// DER integers are signed and must be as short as possible, so leading zeros are dropped and one
// zero is put back where the top bit would make the number negative. The bytes 00 00 80 become 02
// 02 00 80, and 01 00 01 becomes 02 03 01 00 01.
Bytes DerUnsignedInteger(const unsigned char *value, size_t length)
{
    size_t skip = 0;
    while (skip < length && value[skip] == 0)
        ++skip;
    Bytes content;
    // An empty or all-zero value has nothing left after skipping; the single zero then encodes the
    // number 0 as 02 01 00.
    if (skip == length || (value[skip] & 0x80))
        content.push_back(0);
    content.insert(content.end(), value + skip, value + length);
    return DerTlv(kInteger, content);
}

// Chooses the algorithm identifier and the key bits by key type, then wraps both in one SEQUENCE.
// On success *der is a malloc buffer that the caller must release with free; on failure it stays
// null, with the length 0, once the arguments have passed the first check.
int pubKeyToASN1(const HsmObject *object, unsigned char **der, size_t *length)
{
    if (!object || !der || !length)
        return -702;
    *der = nullptr;
    *length = 0;
    const HsmPublicKeyPart &key = object->PublicKey;
    Bytes info;
    // These start with the RSA values, and the other key types replace them before they allocate,
    // so the one handler at the end reports the code and text of the key type at hand.
    int memoryCode = -717;
    const char *memoryText = "Could not allocate memory. [3]\n";
    try {
        Bytes algorithm, bits;
        switch (key.KeyType) {
        case HSM_KEY_RSA: {
            if (!key.Modulus || key.ModulusLength == 0 || !key.Exponent || key.ExponentLength == 0)
                return NoKeyMaterial(object);
            // The order is fixed: modulus first, then exponent, together in a SEQUENCE that
            // becomes the content of the bit string.
            Bytes numbers = DerUnsignedInteger(key.Modulus, key.ModulusLength);
            Append(numbers, DerUnsignedInteger(key.Exponent, key.ExponentLength));
            bits = DerTlv(kSequence, numbers);
            algorithm = kRsaEncryption;
            Append(algorithm, kNull);
            break;
        }
        case HSM_KEY_EC: {
            memoryCode = -761;
            memoryText = "Could not allocate memory. [4]\n";
            if (!key.ECPoint || key.ECPointLength == 0)
                return NoKeyMaterial(object);
            const Bytes *curve = NamedCurve(key.Curve);
            if (!curve)
                return KeyTypeNotSupported();
            algorithm = kEcPublicKey;
            Append(algorithm, *curve);
            // The point is copied as it is stored, without any check of its form or length against
            // the curve.
            bits.assign(key.ECPoint, key.ECPoint + key.ECPointLength);
            break;
        }
        case HSM_KEY_EDDSA:
            memoryCode = -788;
            memoryText = "Could not allocate memory. [5]\n";
            if (!key.ECPoint || key.ECPointLength == 0)
                return NoKeyMaterial(object);
            if (key.ECPointLength == kEd25519PointLength)
                algorithm = kEd25519;
            else if (key.ECPointLength == kEd448PointLength)
                algorithm = kEd448;
            else
                return KeyTypeNotSupported();
            bits.assign(key.ECPoint, key.ECPoint + key.ECPointLength);
            break;
        default:
            return KeyTypeNotSupported();
        }
        // The identifier gets its own SEQUENCE, the bit string follows, and the outer SEQUENCE
        // encloses both. A 32-byte Edwards key gives 7 bytes of algorithm and 35 of bit string, so
        // 44 bytes in all with the outer header.
        info = DerTlv(kSequence, algorithm);
        Append(info, BitString(bits.data(), bits.size()));
        info = DerTlv(kSequence, info);
    } catch (const std::bad_alloc &) {
        CLIError(0, "%s", memoryText);
        return memoryCode;
    }
    // The extra byte holds a terminating zero that *length does not count.
    unsigned char *out = static_cast<unsigned char *>(malloc(info.size() + 1));
    if (!out) {
        CLIError(0, "Could not allocate memory.\n");
        return -826;
    }
    memcpy(out, info.data(), info.size());
    out[info.size()] = '\0';
    *der = out;
    *length = info.size();
    return 0;
}

int writeHsmObjectCertDER(const HsmObject *object, FILE *file)
{
    if (!HasCertificate(object) || !file) {
        NoCertificate(object);
        return -686;
    }
    if (!WriteToStream(file, object->Certificate.Value, object->Certificate.ValueLength)) {
        CLIError(0, "Failed to write certificate. [%d]\n", errno);
        return -686;
    }
    return 0;
}

int writeHsmObjectCertPEM(const HsmObject *object, FILE *file)
{
    if (!HasCertificate(object) || !file) {
        NoCertificate(object);
        return -1002;
    }
    // The whole output is gathered here and written in one go, so a failed encoding leaves nothing
    // in the file.
    std::string text;
    try {
        // The verbose lines stand ahead of the BEGIN line, where RFC 7468 permits explanatory
        // text.
        if (verbose >= 1) {
            const HsmCertificatePart &c = object->Certificate;
            text = "subject=" + NameText(c.Subject, c.SubjectLength) + "\nissuer=" +
                   NameText(c.Issuer, c.IssuerLength) + "\n";
        }
        std::string block;
        int rc = PemBlock("CERTIFICATE", object->Certificate.Value, object->Certificate.ValueLength, block);
        if (rc != 0) {
            CLIError(0, "PEM export failed. [1/%d]\n", rc);
            return -985;
        }
        text += block;
    } catch (const std::bad_alloc &) {
        CLIError(0, "Could not allocate memory. [1]\n");
        return -948;
    }
    if (!WriteToStream(file, text.data(), text.size())) {
        CLIError(0, "Failed to write certificate. [%d]\n", errno);
        return -1002;
    }
    return 0;
}

// For a certificate this writes only the key inside it, not the certificate; for a public-key
// object the encoding is built from the key fields. Other object types get a code without a
// message.
int writeHsmObjectPubKeyDER(const HsmObject *object, FILE *file)
{
    if (!object || !file)
        return -843;
    if (object->ObjectType == HSM_CLASS_CERTIFICATE) {
        if (!HasCertificate(object)) {
            NoCertificate(object);
            return -856;
        }
        Bytes der;
        KeyStep step = KeyStep::Parse;
        int rc = 0;
        try {
            rc = CertificatePublicKey(object, der, step);
        } catch (const std::bad_alloc &) {
            CLIError(0, "Could not allocate memory. [1]\n");
            return -864;
        }
        // A certificate that cannot be parsed and a key that cannot be encoded have separate
        // messages and codes; step tells them apart.
        if (rc != 0 && step == KeyStep::Parse) {
            CLIError(0, "PEM export failed. [1/%d]\n", rc);
            return -856;
        }
        if (rc != 0) {
            CLIError(0, "Failed to process public key. [%d]\n", rc);
            return -870;
        }
        if (!WriteToStream(file, der.data(), der.size())) {
            CLIError(0, "Failed to write public key. [%d]\n", errno);
            return -877;
        }
        return 0;
    }
    if (object->ObjectType == HSM_CLASS_PUBLIC_KEY) {
        unsigned char *der = nullptr;
        size_t length = 0;
        // Handles its own allocation failures, so no try block is needed here. Its message comes
        // first and the line below adds its code: an unknown curve prints "Key type not
        // supported." and then [1/-812].
        int rc = pubKeyToASN1(object, &der, &length);
        if (rc != 0) {
            CLIError(0, "PEM export failed. [1/%d]\n", rc);
            return -894;
        }
        bool written = WriteToStream(file, der, length);
        // Saved before free, which may change errno, so the message shows the cause of the failed
        // write.
        int error = errno;
        free(der);
        if (!written) {
            CLIError(0, "Failed to write public key. [%d]\n", error);
            return -899;
        }
        return 0;
    }
    return -909;
}

// Both kinds of object are first brought to the same DER form and then share one path for PEM
// encoding and writing; only the return codes differ.
int writeHsmObjectPubKeyPEM(const HsmObject *object, FILE *file)
{
    if (!object || !file)
        return -1020;
    const bool certificate = object->ObjectType == HSM_CLASS_CERTIFICATE;
    if (!certificate && object->ObjectType != HSM_CLASS_PUBLIC_KEY)
        return -1127;
    // Codes of the failures, certificate key first, public-key object second.
    const int sourceFailed = certificate ? -1033 : -1082;
    const int memoryFailed = certificate ? -1041 : -1090;
    const int encodingFailed = certificate ? -1058 : -1108;
    const int writeFailed = certificate ? -1066 : -1116;
    if (certificate && !HasCertificate(object)) {
        NoCertificate(object);
        return sourceFailed;
    }
    std::string block;
    try {
        Bytes der;
        int rc = 0;
        if (certificate) {
            KeyStep step = KeyStep::Parse;
            rc = CertificatePublicKey(object, der, step);
            if (rc != 0) {
                CLIError(0, "PEM export failed. [1/%d]\n", rc);
                return step == KeyStep::Parse ? sourceFailed : encodingFailed;
            }
        } else {
            unsigned char *bytes = nullptr;
            size_t length = 0;
            rc = pubKeyToASN1(object, &bytes, &length);
            if (rc != 0) {
                CLIError(0, "PEM export failed. [1/%d]\n", rc);
                return sourceFailed;
            }
            // The bytes come from malloc and no destructor frees them, so a failed copy has to
            // release them here. The exception then goes on to the outer handler, which returns
            // memoryFailed.
            try {
                der.assign(bytes, bytes + length);
            } catch (...) {
                free(bytes);
                throw;
            }
            free(bytes);
        }
        rc = PemBlock("PUBLIC KEY", der.data(), der.size(), block);
        if (rc != 0) {
            CLIError(0, "PEM export failed. [1/%d]\n", rc);
            return encodingFailed;
        }
    } catch (const std::bad_alloc &) {
        CLIError(0, "Could not allocate memory. [1]\n");
        return memoryFailed;
    }
    if (!WriteToStream(file, block.data(), block.size())) {
        CLIError(0, "Failed to write public key. [%d]\n", errno);
        return writeFailed;
    }
    return 0;
}

// Picks the writer by object type: a certificate goes out whole, as its stored bytes, and not just
// its key. The writer's code is returned unchanged.
int writeHsmObjectDER(const HsmObject *object, FILE *file)
{
    if (!object || !file)
        return -917;
    if (object->ObjectType == HSM_CLASS_CERTIFICATE)
        return writeHsmObjectCertDER(object, file);
    if (object->ObjectType == HSM_CLASS_PUBLIC_KEY)
        return writeHsmObjectPubKeyDER(object, file);
    return -929;
}

// The PEM counterpart, with the same choice by type but its own codes for missing arguments and
// for other object types.
int writeHsmObjectPEM(const HsmObject *object, FILE *file)
{
    if (!object || !file)
        return -1135;
    if (object->ObjectType == HSM_CLASS_CERTIFICATE)
        return writeHsmObjectCertPEM(object, file);
    if (object->ObjectType == HSM_CLASS_PUBLIC_KEY)
        return writeHsmObjectPubKeyPEM(object, file);
    return -1147;
}
