// Local signature verification with hostile inputs: key records of every
// type with random material, mechanisms and PSS parameters, random data and
// signatures; the ECDSA signature file reader; and the PSS encoding check
// on a random encoded message. Nothing may crash or read past a buffer
// (every input is an exact-size heap copy), a refusal always leaves its
// reason, and a file reader result has the length its form promises.
#include "errors.h"
#include "handle.h"
#include "hsmapi.h"
#include "dadara/verify.h"
#include "verify_internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

// Takes length-prefixed pieces (two bytes, big-endian) from the input.
class Reader {
public:
    Reader(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    // Past the end this gives 0 instead of failing, so U64() and fields read after the input has
    // run out become zero and a short input still makes a full test case.
    uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
    uint64_t U64()
    {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v = (v << 8) | Byte();
        return v;
    }
    std::vector<unsigned char> Piece()
    {
        size_t n = static_cast<size_t>(Byte()) << 8;
        n |= Byte();
        // A length larger than what is left is cut to the rest: a prefix of 00 05 with three bytes
        // remaining gives a three-byte piece, and pieces after it are empty.
        n = n < static_cast<size_t>(end_ - p_) ? n : static_cast<size_t>(end_ - p_);
        std::vector<unsigned char> out(p_, p_ + n);
        p_ += n;
        return out;
    }

private:
    const uint8_t *p_;
    const uint8_t *end_;
};

unsigned char *Ptr(std::vector<unsigned char> &v)
{
    return v.empty() ? nullptr : v.data();
}

const uint32_t kKeyTypes[] = {HSM_KEY_RSA, HSM_KEY_EC, HSM_KEY_EDDSA, HSM_KEY_MLDSA,
                              HSM_KEY_SPHINCS, HSM_KEY_FALCON, HSM_KEY_AES};
const char *const kCurves[] = {"P256", "p384", "P521", "25519", "448", "secp256k1", nullptr};
const uint64_t kMechanisms[] = {0x1, 0x6, 0x40, 0x41, 0x42, 0x46, 0x0D, 0x0E, 0x43, 0x44, 0x45, 0x47, 0x1044};

// One handle serves all runs of the process, so errors left on it would satisfy the error check of
// a later run; FuzzVerify() clears them once it has checked.
DadAraHandle &Handle()
{
    static DadAraHandle handle;
    handle.magic = DADARA_HANDLE_MAGIC;
    return handle;
}

void FuzzVerify(Reader &in)
{
    const uint8_t selector = in.Byte();
    std::vector<unsigned char> material = in.Piece(), exponent = in.Piece(), data = in.Piece(),
                               signature = in.Piece();
    HsmObject key{};
    key.ObjectType = HSM_CLASS_PUBLIC_KEY;
    key.Token = 1;
    HsmPublicKeyPart &pub = key.PublicKey;
    // The selector picks both type and curve: 10 gives 10 % 7 = 3, HSM_KEY_MLDSA, and 10 >> 3 = 1,
    // "p384". The same material then fills modulus, point and value, whatever the type.
    pub.KeyType = kKeyTypes[selector % std::size(kKeyTypes)];
    pub.Curve = const_cast<char *>(kCurves[(selector >> 3) % std::size(kCurves)]);
    pub.Modulus = Ptr(material);
    pub.ModulusLength = static_cast<uint32_t>(material.size());
    pub.Exponent = Ptr(exponent);
    pub.ExponentLength = static_cast<uint32_t>(exponent.size());
    pub.ECPoint = Ptr(material);
    pub.ECPointLength = material.size();
    pub.Value = Ptr(material);
    pub.ValueLength = material.size();
    pub.ParameterSet = static_cast<int8_t>(in.Byte());

    const uint64_t mechanism = kMechanisms[in.Byte() % std::size(kMechanisms)];
    DadAraMechanismParameter pss{};
    pss.ParameterType = "PKCSPSS";
    pss.Pss.HashAlg = in.U64() % 0x300;
    pss.Pss.MGF = in.Byte() % 8;
    pss.Pss.SaltLen = in.U64();
    // Odd lengths fold below 512 (513 becomes 1) while even ones keep the full 64-bit range, so
    // both small salts and huge ones get tried.
    if (pss.Pss.SaltLen & 1)
        pss.Pss.SaltLen %= 512;

    DadAraHandle &h = Handle();
    int ok = DadAraVerifySignature(&h, &key, mechanism, &pss, Ptr(data), data.size(), Ptr(signature),
                                   signature.size());
    Check(ok == 0 || ok == 1);
    Check(ok == 1 || h.errors != nullptr);
    ClearErrors(&h);
}

void FuzzSignatureFile(Reader &in)
{
    static const size_t kPointLengths[] = {65, 97, 133, 0, 64, 1, 3};
    // A converted signature must be one byte shorter than the point, 64 for 65. For a length of 0
    // that subtraction wraps to the largest size_t, so only EcSignatureForm::Raw can pass the
    // checks below.
    const size_t point_length = kPointLengths[in.Byte() % std::size(kPointLengths)];
    std::vector<unsigned char> point(point_length, 0x04);
    std::vector<unsigned char> file = in.Piece();
    HsmObject key{};
    key.ObjectType = HSM_CLASS_PUBLIC_KEY;
    key.PublicKey.KeyType = HSM_KEY_EC;
    key.PublicKey.ECPoint = Ptr(point);
    key.PublicKey.ECPointLength = point.size();
    std::vector<unsigned char> out;
    switch (EcSignatureFromFile(&key, Ptr(file), file.size(), out)) {
    case EcSignatureForm::Raw:
        Check(out == file);
        break;
    case EcSignatureForm::Der:
        Check(out.size() == point_length - 1 && !file.empty() && file[0] == 0x30);
        break;
    case EcSignatureForm::DerUnfit:
        Check(out.size() == point_length - 1 && out == std::vector<unsigned char>(out.size(), 0));
        break;
    }
}

void FuzzPss(Reader &in)
{
    std::vector<unsigned char> em = in.Piece();
    if (em.empty())
        return;
    // Takes up to seven bits off the full length: 128 bytes and an input byte of 3 give 1021 bits.
    // As em is not empty here, the result is at least 1.
    const size_t mod_bits = 8 * em.size() - (in.Byte() % 8);
    const uint64_t hash_alg = in.Byte() % 2 ? 0x250 : 0x270;
    const uint64_t mgf = 1 + in.Byte() % 5;
    const uint64_t salt = in.U64() % 1024;
    // The hash is passed without a length, so its size has to follow hash_alg.
    std::vector<unsigned char> m_hash(hash_alg == 0x250 ? 32 : 64, 0xA5);
    const int r = PssEncodingMatches(em.data(), em.size(), mod_bits, m_hash.data(), hash_alg, mgf, salt);
    Check(r <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first byte selects the test, so it must exist before data[0] is read; size - 1 would
    // wrap without it.
    if (size == 0)
        return 0;
    Reader in(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        FuzzVerify(in);
        break;
    case 1:
        FuzzSignatureFile(in);
        break;
    default:
        FuzzPss(in);
        break;
    }
    return 0;
}
