// The export writers over whatever key fields and certificate bytes a
// server may send. Any input is handled without harm, and:
// - a SubjectPublicKeyInfo that is made is one whole DER SEQUENCE, and its
//   PEM form decodes back to the same bytes;
// - a certificate's PEM form decodes back to the certificate's bytes, its
//   DER form is those bytes;
// - a writer that fails has written nothing.
#include "cli.h"
#include "clientconfig.h"
#include "derpem.h"
#include "mbedtls_compat.h"

#include <mbedtls/asn1.h>
#include <mbedtls/pem.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// What a writer put into a stream.
struct Written {
    int rc = 0;
    std::string bytes;
};

Written Write(int (*writer)(const HsmObject *, FILE *), const HsmObject *object)
{
    Written out;
    char *buffer = nullptr;
    size_t size = 0;
    FILE *file = open_memstream(&buffer, &size);
    if (!file)
        abort();
    out.rc = writer(object, file);
    fclose(file);
    out.bytes.assign(buffer, size);
    free(buffer);
    if (out.rc != 0 && !out.bytes.empty())
        abort();
    return out;
}

// The bytes of a PEM block with that label; aborts when it does not decode.
std::string Unpem(const std::string &text, const char *label)
{
    const std::string header = std::string("-----BEGIN ") + label + "-----";
    const std::string footer = std::string("-----END ") + label + "-----";
    // The last header: verbose name lines before the block may hold any text.
    size_t at = text.rfind(header);
    if (at == std::string::npos)
        abort();
    mbedtls_pem_context pem;
    mbedtls_pem_init(&pem);
    size_t used = 0;
    const std::string block = text.substr(at);
    int rc = mbedtls_pem_read_buffer(&pem, header.c_str(), footer.c_str(),
                                     reinterpret_cast<const unsigned char *>(block.c_str()), nullptr, 0, &used);
    if (rc != 0 || used != block.size())
        abort();
    std::string out(reinterpret_cast<const char *>(pem.DADARA_MBEDTLS_FIELD(buf)), pem.DADARA_MBEDTLS_FIELD(buflen));
    mbedtls_pem_free(&pem);
    return out;
}

// The next field: a 16-bit length, then that many bytes (as far as there are).
std::string Field(const uint8_t *&data, size_t &size)
{
    if (size < 2) {
        data += size;
        size = 0;
        return std::string();
    }
    size_t length = data[0] | (static_cast<size_t>(data[1]) << 8);
    data += 2;
    size -= 2;
    length = length < size ? length : size;
    std::string out(reinterpret_cast<const char *>(data), length);
    data += length;
    size -= length;
    return out;
}

unsigned char *Bytes(std::string &s)
{
    return s.empty() ? nullptr : reinterpret_cast<unsigned char *>(s.data());
}

void Key(uint8_t selector, const uint8_t *data, size_t size)
{
    static const uint32_t types[] = {HSM_KEY_RSA, HSM_KEY_EC, HSM_KEY_EDDSA, HSM_KEY_MLDSA, HSM_KEY_DSA, 255};
    static const char *const curves[] = {"P256", "p384", "P521", "25519", "448", nullptr, "P224", ""};
    std::string modulus = Field(data, size), exponent = Field(data, size);
    std::string point(reinterpret_cast<const char *>(data), size);
    HsmObject object;
    memset(&object, 0, sizeof object);
    object.ObjectType = HSM_CLASS_PUBLIC_KEY;
    object.PublicKey.KeyType = types[selector % 6];
    object.PublicKey.Curve = const_cast<char *>(curves[(selector / 6) % 8]);
    object.PublicKey.Modulus = Bytes(modulus);
    object.PublicKey.ModulusLength = static_cast<uint32_t>(modulus.size());
    object.PublicKey.Exponent = Bytes(exponent);
    object.PublicKey.ExponentLength = static_cast<uint32_t>(exponent.size());
    object.PublicKey.ECPoint = Bytes(point);
    object.PublicKey.ECPointLength = point.size();

    unsigned char *der = nullptr;
    size_t length = 0;
    int rc = pubKeyToASN1(&object, &der, &length);
    Written asDer = Write(writeHsmObjectPubKeyDER, &object);
    Written asPem = Write(writeHsmObjectPubKeyPEM, &object);
    if (rc != 0) {
        if (der || length || asDer.rc == 0 || asPem.rc == 0)
            abort();
        return;
    }
    // One SEQUENCE, exactly as long as the encoding.
    unsigned char *p = der;
    size_t inner = 0;
    if (mbedtls_asn1_get_tag(&p, der + length, &inner, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0 ||
        p + inner != der + length || der[length] != 0)
        abort();
    const std::string made(reinterpret_cast<const char *>(der), length);
    free(der);
    if (asDer.rc != 0 || asDer.bytes != made || asPem.rc != 0 || Unpem(asPem.bytes, "PUBLIC KEY") != made)
        abort();
}

void Certificate(const uint8_t *data, size_t size)
{
    std::string subject = Field(data, size), issuer = Field(data, size);
    std::string value(reinterpret_cast<const char *>(data), size);
    HsmObject object;
    memset(&object, 0, sizeof object);
    object.ObjectType = HSM_CLASS_CERTIFICATE;
    object.Certificate.Subject = Bytes(subject);
    object.Certificate.SubjectLength = subject.size();
    object.Certificate.Issuer = Bytes(issuer);
    object.Certificate.IssuerLength = issuer.size();
    object.Certificate.Value = Bytes(value);
    object.Certificate.ValueLength = value.size();
    Written asDer = Write(writeHsmObjectDER, &object);
    Written asPem = Write(writeHsmObjectPEM, &object);
    if (value.empty()) {
        if (asDer.rc == 0 || asPem.rc == 0)
            abort();
    } else if (asDer.rc != 0 || asDer.bytes != value || asPem.rc != 0 || Unpem(asPem.bytes, "CERTIFICATE") != value) {
        abort();
    }
    Write(writeHsmObjectPubKeyDER, &object);
    Write(writeHsmObjectPubKeyPEM, &object);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    CLISetOutputEnabled(0);
    if (size < 2)
        return 0;
    const uint8_t selector = data[1];
    // Every other input also has the verbose certificate lines.
    verbose = data[0] & 2 ? 1 : 0;
    if (data[0] & 1)
        Certificate(data + 2, size - 2);
    else
        Key(selector, data + 2, size - 2);
    return 0;
}
