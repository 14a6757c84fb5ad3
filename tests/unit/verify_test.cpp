// Local signature verification. One table of real signatures: RSA PKCS#1
// v1.5 and PSS, ECDSA and Ed25519 made by openssl with keys made at test
// time, the RFC 8032 vectors and the shared post-quantum vectors; every
// valid row is also tried with a flipped signature bit, a flipped data bit
// and a signature one byte short. Then inputs that do not fit the key and
// encodings wrong in a single byte (signed raw by openssl), the refusals
// before any verification, the DigestInfo and the reading of ECDSA
// signature files.
#include "configenv.h"
#include "errors.h"
#include "handle.h"
#include "hsmapi.h"
#include "pq_vectors.h"
#include "program.h"
#include "sim_client.h"
#include "testutil.h"
#include "dadara/verify.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace verify_test {

ORVALT_ISOLATE_CONFIG("verify");

using testutil::ErrorStack;
using testutil::Errors;
using testutil::Hex;
using testutil::Unhex;

// Expected with code 22 for a mismatch under RSA, EC and EdDSA keys. Post-quantum keys report code
// 6 and another text, so their rows do not use this constant.
const char *const kMismatchText = "The signature did not match";

// --- Keys and signatures from openssl ----------------------------------------------

std::string Openssl(std::vector<std::string> args)
{
    // The program name goes in front of the caller's arguments, which makes args[1] the openssl
    // subcommand that the error message below names. The vector is a copy, so the caller's list
    // stays as it was.
    args.insert(args.begin(), "openssl");
    testutil::ProgramResult r = testutil::RunProgram(args);
    // A failed command throws instead of returning an empty string, which could otherwise pass for
    // a hash or a signature and surface much later as a puzzling mismatch.
    if (r.status != 0)
        throw std::runtime_error("openssl " + args[1] + " failed: " + r.err);
    // Standard output may be binary, as with dgst -binary. The std::string carries its own length,
    // so zero bytes in it survive.
    return r.out;
}

// A public key as the server lists it. Record() points into this object.
struct Key {
    uint32_t type = HSM_KEY_RSA;
    std::string modulus, exponent;
    // Left unset, this becomes a null Curve pointer in the record. The refusal tests need that
    // state apart from a curve name that is present but unknown.
    std::optional<std::string> curve;
    std::string point;  // EC: 0x04 X Y; EdDSA: the 32-byte key
    std::string value;  // post-quantum
    int64_t parameter_set = 0;

    static unsigned char *Bytes(const std::string &s)
    {
        // An empty string becomes a null pointer, so a cleared field reaches the library as null
        // with length 0; data() of an empty string would not be null. The const_cast is there
        // because the record's byte fields are pointers to non-const.
        return s.empty() ? nullptr : reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()));
    }
    // Builds a record that borrows the key's buffers instead of copying them. The Key must
    // therefore outlive the record, and its strings must not be changed while the record is in
    // use, since a reallocation would leave the pointers dangling.
    HsmObject Record() const
    {
        // Value-initialisation zeroes the fields that are not set below. Pending in particular
        // stays 0, without which the library would refuse the key as not yet created.
        HsmObject o{};
        o.ObjectType = HSM_CLASS_PUBLIC_KEY;
        // A Token of 0 makes the library refuse the key as not yet uploaded, so an ordinary test
        // record needs it set.
        o.Token = 1;
        HsmPublicKeyPart &p = o.PublicKey;
        p.KeyType = type;
        p.Modulus = Bytes(modulus);
        p.ModulusLength = static_cast<uint32_t>(modulus.size());
        p.Exponent = Bytes(exponent);
        p.ExponentLength = static_cast<uint32_t>(exponent.size());
        p.Curve = curve ? const_cast<char *>(curve->c_str()) : nullptr;
        p.ECPoint = Bytes(point);
        p.ECPointLength = point.size();
        p.Value = Bytes(value);
        p.ValueLength = value.size();
        p.ParameterSet = parameter_set;
        return o;
    }
};

// Keys made once per test program, with the message's hashes.
struct Material {
    // Declared before the paths and keys and thus constructed before them: the constructor and the
    // helpers below place their files through it.
    testutil::TempDir dir;
    std::string message = "A file the signing server signed.\n";
    std::string message_path;
    std::string rsa, rsa1033, p256, p384, p521, ed;  // private key files
    Key rsa_key, rsa1033_key, p256_key, p384_key, p521_key, ed_key;

    // The order matters: the message file has to exist before Hash() reads it, and each private
    // key has to be generated before its public half can be extracted from the same PEM file. A
    // failing openssl call throws out of the constructor.
    Material()
    {
        message_path = dir.file("message");
        testutil::WriteFile(message_path, message);
        rsa = Generate("rsa.pem", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
        // 1033 bits: EM is one byte shorter than the modulus, whose first
        // byte is 0x01.
        rsa1033 = Generate("rsa1033.pem", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1033"});
        p256 = Generate("p256.pem", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
        p384 = Generate("p384.pem", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"});
        p521 = Generate("p521.pem", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521"});
        ed = Generate("ed.pem", {"-algorithm", "ED25519"});
        rsa_key = RsaKey(rsa);
        rsa1033_key = RsaKey(rsa1033);
        // 1033 bits are 129 full bytes and one bit more, hence 130 bytes with a first byte of
        // 0x01. The tests on short encodings depend on this shape, so a key of another size stops
        // the setup here.
        if (rsa1033_key.modulus.size() != 130 || rsa1033_key.modulus[0] != '\x01')
            throw std::runtime_error("openssl did not make a 1033-bit modulus");
        // The lengths are those of uncompressed points: one 0x04 byte and two coordinates. P-256
        // gives 1 + 2 * 32 = 65, P-384 gives 1 + 2 * 48 = 97, and P-521, whose 521 bits round up
        // to 66 bytes, gives 1 + 2 * 66 = 133.
        p256_key = PointKey(HSM_KEY_EC, "P256", p256, 65);
        p384_key = PointKey(HSM_KEY_EC, "P384", p384, 97);
        p521_key = PointKey(HSM_KEY_EC, "P521", p521, 133);
        ed_key = PointKey(HSM_KEY_EDDSA, "25519", ed, 32);
    }

    // Puts the genpkey subcommand before the given options and the output path after them, then
    // returns that path. Callers keep the path as their handle to the private key; the key itself
    // stays on disk.
    std::string Generate(const std::string &name, std::vector<std::string> args)
    {
        std::string path = dir.file(name);
        args.insert(args.begin(), "genpkey");
        args.insert(args.end(), {"-out", path});
        Openssl(args);
        return path;
    }

    // Gets the modulus from openssl's text output, which is a label, an equals sign, the number in
    // hexadecimal and a line end. The exponent is not read from the key but set to the value
    // openssl uses when none is asked for.
    Key RsaKey(const std::string &pem)
    {
        std::string text = Openssl({"rsa", "-in", pem, "-noout", "-modulus"});
        std::string hex = text.substr(text.find('=') + 1);
        // The line end has to go before the digits are counted, or the parity test below would
        // count it as well.
        hex.erase(hex.find_last_not_of("\r\n") + 1);
        // Hexadecimal output without a leading zero can have an odd number of digits. The 1033-bit
        // modulus takes 259, and the added zero makes it 260 digits or 130 bytes.
        if (hex.size() % 2)
            hex.insert(0, "0");
        Key k;
        k.type = HSM_KEY_RSA;
        k.modulus = Unhex(hex);
        // The explicit length is needed because the middle byte is zero: taken as a C string, the
        // literal would end after its first byte.
        k.exponent = std::string("\x01\x00\x01", 3);  // openssl's default
        return k;
    }

    // The public key is the tail of the SubjectPublicKeyInfo.
    Key PointKey(uint32_t type, const char *curve, const std::string &pem, size_t length)
    {
        std::string der_path = pem + ".pub.der";
        Openssl({"pkey", "-in", pem, "-pubout", "-outform", "DER", "-out", der_path});
        std::string der = testutil::ReadFile(der_path);
        Key k;
        k.type = type;
        k.curve = curve;
        // In a SubjectPublicKeyInfo the BIT STRING with the key comes last, so the final bytes are
        // the bare point or Ed25519 key. Length has to be exact: one more would take in a byte of
        // the ASN.1 header, one less would drop the leading 0x04 of an EC point.
        k.point = der.substr(der.size() - length);
        return k;
    }

    // The message's hash by openssl ("sha1", "sha224", ...; "md5").
    std::string Hash(const std::string &name) const
    {
        // With -binary openssl writes the raw hash, 32 bytes for SHA-256, and not a line of
        // hexadecimal text. It reads the message from its file, not from the string member.
        return Openssl({"dgst", "-" + name, "-binary", message_path});
    }

    // openssl pkeyutl -sign over the bytes given, with the options given.
    std::string Sign(const std::string &pem, const std::string &input, std::vector<std::string> options = {})
    {
        return Pkeyutl("-sign", pem, input, options);
    }
    // The RSA private operation on an encoded message of the modulus' size
    // as it stands: no padding is added or checked. pkeyutl takes no more
    // than a hash's length to -sign; -decrypt without padding is the same
    // operation.
    std::string SignRaw(const std::string &pem, const std::string &em)
    {
        return Pkeyutl("-decrypt", pem, em, {"-pkeyopt", "rsa_padding_mode:none"});
    }
    // The RSA public operation: the encoded message inside a signature.
    std::string Recover(const std::string &pem, const std::string &signature)
    {
        return Pkeyutl("-verifyrecover", pem, signature, {"-pkeyopt", "rsa_padding_mode:none"});
    }

    // Runs pkeyutl through files, as its input and output are binary. The shared tail of Sign(),
    // SignRaw() and Recover(), which differ in the operation and the options they pass.
    std::string Pkeyutl(const char *operation, const std::string &pem, const std::string &input,
                        const std::vector<std::string> &options)
    {
        // The same two file names serve all calls. Nested use such as Recover(pem, Sign(...))
        // works because the inner call has already read its result into a string before the outer
        // one overwrites the files; two calls at the same time would mix up their data.
        std::string in = dir.file("in"), out = dir.file("out");
        testutil::WriteFile(in, input);
        std::vector<std::string> args = {"pkeyutl", operation, "-inkey", pem, "-in", in, "-out", out};
        args.insert(args.end(), options.begin(), options.end());
        Openssl(args);
        return testutil::ReadFile(out);
    }
};

Material &M()
{
    // Built on the first call and then shared by the tests of this program, so key generation is
    // paid for once. If the constructor throws, the object counts as not built and the next call
    // tries again. Tests that need a damaged key change a copy, because a change made here would
    // reach the tests that run later.
    static Material material;
    return material;
}

// Fixture with a client handle of its own. GoogleTest constructs a new fixture object for each
// test, so errors recorded on the handle do not carry over from one test to the next.
class Verify : public ::testing::Test {
protected:
    testutil::ClientHandle h_{"verify"};

    // Runs one verification with data and signature in buffers of their
    // exact size, so that a read past either is caught under ASan.
    int Run(const Key &key, uint64_t mechanism, const DadAraMechanismParameter *parameter, const std::string &data,
            const std::string &signature)
    {
        // The record points into key, which the caller keeps alive for the length of this call.
        HsmObject record = key.Record();
        std::vector<unsigned char> d(data.begin(), data.end()), s(signature.begin(), signature.end());
        return DadAraVerifySignature(h_, &record, mechanism, parameter, d.data(), d.size(), s.data(), s.size());
    }
};

// Fills a PSS parameter in the order hash, mask generation function, salt length in bytes.
// ParameterType has to be this string: the refusal test shows that a parameter of type OAEP is
// turned down just as a missing one is.
DadAraMechanismParameter Pss(uint64_t hash_alg, uint64_t mgf, uint64_t salt)
{
    DadAraMechanismParameter p{};
    p.ParameterType = "PKCSPSS";
    p.Pss = {hash_alg, mgf, salt};
    return p;
}

// Inverts the lowest bit of one byte in a copy of the string, for instance 0x30 to 0x31. The index
// must lie inside the string, so callers that use size() - 1 have to pass something non-empty.
std::string Flip(std::string s, size_t at)
{
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
}

// The signature a verify command hands over for an EC key.
std::string Raw(const Key &key, const std::string &file)
{
    HsmObject record = key.Record();
    std::vector<unsigned char> out;
    // The form returned is not looked at here. If openssl's DER were not recognised, the file
    // would come back unchanged and the verification that expects success would fail.
    EcSignatureFromFile(&record, reinterpret_cast<const unsigned char *>(file.data()), file.size(), out);
    return std::string(out.begin(), out.end());
}

// One signature that must verify. The key is held by pointer, so whatever it points to has to stay
// in place until the loop over the cases is done. A parameter that is not set is passed to the
// library as a null pointer.
struct Case {
    std::string name;
    const Key *key;
    uint64_t mechanism;
    std::optional<DadAraMechanismParameter> parameter;
    std::string data;
    std::string signature;
};

const char *const kRfc8032[][3] = {
    // public key, message, signature: RFC 8032 section 7.1, tests 2 and 3
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// Maps a vector's algorithm name to a key type by its prefix; rfind with position 0 matches at the
// start only. Names with neither prefix fall through to Falcon, so vectors of a further algorithm
// need a branch of their own.
uint32_t PqKeyType(const std::string &algorithm)
{
    if (algorithm.rfind("ML-DSA", 0) == 0)
        return HSM_KEY_MLDSA;
    if (algorithm.rfind("SPHINCS+", 0) == 0)
        return HSM_KEY_SPHINCS;
    return HSM_KEY_FALCON;
}

// Every valid signature verifies; with one bit of the signature or of the
// data flipped, or the signature's last byte cut, it does not match.
TEST_F(Verify, ValidSignaturesAndTheirCorruptions)
{
    Material &m = M();
    std::vector<Case> cases;
    // Ties an openssl digest name to the mechanism numbers of the same hash: the combined PKCS#1
    // v1.5 mechanism, the plain digest, and the MGF1 function.
    struct HashRow {
        const char *name;
        uint64_t pkcs1, digest, mgf;
    };
    const HashRow hashes[] = {
        {"sha1", DADARA_CKM_SHA1_RSA_PKCS, DADARA_CKM_SHA_1, DADARA_CKG_MGF1_SHA1},
        {"sha224", DADARA_CKM_SHA224_RSA_PKCS, DADARA_CKM_SHA224, DADARA_CKG_MGF1_SHA224},
        {"sha256", DADARA_CKM_SHA256_RSA_PKCS, DADARA_CKM_SHA256, DADARA_CKG_MGF1_SHA256},
        {"sha384", DADARA_CKM_SHA384_RSA_PKCS, DADARA_CKM_SHA384, DADARA_CKG_MGF1_SHA384},
        {"sha512", DADARA_CKM_SHA512_RSA_PKCS, DADARA_CKM_SHA512, DADARA_CKG_MGF1_SHA512},
    };
    for (const HashRow &row : hashes) {
        const std::string hash = m.Hash(row.name);
        // The digest option tells pkeyutl which hash it is given, so that it wraps the bytes in
        // the matching DigestInfo before padding. The library has to arrive at the same wrapping
        // from the mechanism number.
        const std::string sig = m.Sign(m.rsa, hash, {"-pkeyopt", std::string("digest:") + row.name});
        cases.push_back({std::string("PKCS#1 v1.5 ") + row.name, &m.rsa_key, row.pkcs1, {}, hash, sig});
        // PSS with matched hashes and the largest salt openssl can fit.
        const std::string pss = m.Sign(m.rsa, hash,
                                       {"-pkeyopt", std::string("digest:") + row.name, "-pkeyopt",
                                        "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:max"});
        // The largest salt is the encoded length less the hash and two fixed bytes: 256 - 20 - 2 =
        // 234 for SHA-1 and 256 - 64 - 2 = 190 for SHA-512. The mechanism names SHA-256 in all
        // five rows, so they pass only if the hash is taken from the parameter and not from the
        // mechanism.
        cases.push_back({std::string("PSS max salt ") + row.name, &m.rsa_key, DADARA_CKM_SHA256_RSA_PKCS_PSS,
                         Pss(row.digest, row.mgf, 256 - hash.size() - 2), hash, pss});
    }
    // Mechanism 1 over the DigestInfo this library builds, against openssl's
    // own DigestInfo inside its hash-and-sign signatures: all six hashes.
    for (const char *name : {"md5", "sha1", "sha224", "sha256", "sha384", "sha512"}) {
        // SHA-512 is the final else branch. A name added to the list above without a condition
        // here would be treated as SHA-512 and fail on the length of its hash.
        const uint64_t digest_mechanism = std::string(name) == "md5"      ? DADARA_CKM_MD5
                                          : std::string(name) == "sha1"   ? DADARA_CKM_SHA_1
                                          : std::string(name) == "sha224" ? DADARA_CKM_SHA224
                                          : std::string(name) == "sha256" ? DADARA_CKM_SHA256
                                          : std::string(name) == "sha384" ? DADARA_CKM_SHA384
                                                                          : DADARA_CKM_SHA512;
        const std::string hash = m.Hash(name);
        unsigned char *digest = nullptr;
        uint64_t digest_length = 0;
        ASSERT_EQ(DadAraCreateMessageDigest(h_, digest_mechanism, reinterpret_cast<const unsigned char *>(hash.data()),
                                            hash.size(), &digest, &digest_length),
                  1)
            << name;
        // Copied with its explicit length, as a DigestInfo contains zero bytes. After the copy the
        // library's buffer can be released, and the case holds no pointer to it.
        const std::string info(reinterpret_cast<char *>(digest), digest_length);
        DadAraFreeMessageDigest(h_, digest);
        cases.push_back({std::string("mechanism 1, DigestInfo ") + name, &m.rsa_key, DADARA_CKM_RSA_PKCS, {}, info,
                         m.Sign(m.rsa, hash, {"-pkeyopt", std::string("digest:") + name})});
    }

    // PSS with the hash and the MGF1 hash apart, as digest or PSS mechanism
    // numbers, and on a modulus whose EM is a byte shorter than itself.
    const std::string h256 = m.Hash("sha256"), h512 = m.Hash("sha512");
    // Signs a hash with PSS and spells out the hash, the MGF1 hash and the salt length, so that
    // none of the three depends on an openssl default.
    auto pss = [&](const std::string &pem, const std::string &hash, const char *digest, const char *mgf, int salt) {
        return m.Sign(pem, hash,
                      {"-pkeyopt", std::string("digest:") + digest, "-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt",
                       std::string("rsa_mgf1_md:") + mgf, "-pkeyopt", "rsa_pss_saltlen:" + std::to_string(salt)});
    };
    cases.push_back({"PSS SHA-256, MGF1 SHA-256, salt 32", &m.rsa_key, DADARA_CKM_SHA256_RSA_PKCS_PSS,
                     Pss(DADARA_CKM_SHA256, DADARA_CKG_MGF1_SHA256, 32), h256, pss(m.rsa, h256, "sha256", "sha256", 32)});
    cases.push_back({"PSS HashAlg as PSS mechanism", &m.rsa_key, DADARA_CKM_RSA_PKCS_PSS,
                     Pss(DADARA_CKM_SHA256_RSA_PKCS_PSS, DADARA_CKG_MGF1_SHA256, 32), h256,
                     pss(m.rsa, h256, "sha256", "sha256", 32)});
    cases.push_back({"PSS HashAlg none takes the MGF1 hash", &m.rsa_key, DADARA_CKM_RSA_PKCS_PSS,
                     Pss(DADARA_CKM_RSA_PKCS_PSS, DADARA_CKG_MGF1_SHA256, 32), h256,
                     pss(m.rsa, h256, "sha256", "sha256", 32)});
    cases.push_back({"PSS SHA-256, MGF1 SHA-1, salt 20", &m.rsa_key, DADARA_CKM_SHA256_RSA_PKCS_PSS,
                     Pss(DADARA_CKM_SHA256, DADARA_CKG_MGF1_SHA1, 20), h256, pss(m.rsa, h256, "sha256", "sha1", 20)});
    cases.push_back({"PSS SHA-512, MGF1 SHA-256, salt 0", &m.rsa_key, DADARA_CKM_SHA512_RSA_PKCS_PSS,
                     Pss(DADARA_CKM_SHA512_RSA_PKCS_PSS, DADARA_CKG_MGF1_SHA256, 0), h512,
                     pss(m.rsa, h512, "sha512", "sha256", 0)});
    cases.push_back({"PSS 1033-bit modulus, SHA-256, MGF1 SHA-384", &m.rsa1033_key, DADARA_CKM_SHA256_RSA_PKCS_PSS,
                     Pss(DADARA_CKM_SHA256, DADARA_CKG_MGF1_SHA384, 32), h256,
                     pss(m.rsa1033, h256, "sha256", "sha384", 32)});
    // The encoding covers 1033 - 1 = 1032 bits, which is 129 bytes although the modulus has 130.
    // The largest salt is therefore 129 - 32 - 2 = 95; computed from the modulus size it would be
    // 96 and would not fit.
    cases.push_back({"PSS 1033-bit modulus, largest salt", &m.rsa1033_key, DADARA_CKM_SHA256_RSA_PKCS_PSS,
                     Pss(DADARA_CKM_SHA256, DADARA_CKG_MGF1_SHA256, 129 - 32 - 2), h256,
                     pss(m.rsa1033, h256, "sha256", "sha256", 129 - 32 - 2)});
    cases.push_back({"PKCS#1 v1.5 1033-bit modulus", &m.rsa1033_key, DADARA_CKM_SHA256_RSA_PKCS, {}, h256,
                     m.Sign(m.rsa1033, h256, {"-pkeyopt", "digest:sha256"})});
    // Declared at function level, not in a narrower block, because the case keeps a pointer to it
    // until the loop at the end.
    Key padded = m.rsa_key;  // a Modulus field with a sign byte in front
    padded.modulus.insert(0, 1, '\0');
    cases.push_back({"Modulus with a leading zero byte", &padded, DADARA_CKM_SHA256_RSA_PKCS, {}, h256,
                     m.Sign(m.rsa, h256, {"-pkeyopt", "digest:sha256"})});

    // ECDSA over the hash as given; openssl writes DER, which is read back
    // into r and s (P-521 with long-form lengths).
    const std::string h384 = m.Hash("sha384");
    cases.push_back({"ECDSA P-256", &m.p256_key, 0x1044, {}, h256, Raw(m.p256_key, m.Sign(m.p256, h256))});
    cases.push_back({"ECDSA P-384", &m.p384_key, 0x1045, {}, h384, Raw(m.p384_key, m.Sign(m.p384, h384))});
    cases.push_back({"ECDSA P-521", &m.p521_key, 0x1046, {}, h512, Raw(m.p521_key, m.Sign(m.p521, h512))});
    // The hash is 32 bytes and the curve's field 48. This row shows that a hash shorter than the
    // field is accepted as it stands.
    cases.push_back({"ECDSA P-384 over a SHA-256 hash", &m.p384_key, 0x1044, {}, h256,
                     Raw(m.p384_key, m.Sign(m.p384, h256))});
    // Only the name differs from the key above, so this case fails if curve names are compared
    // with regard to case.
    Key lower = m.p256_key;
    lower.curve = "p256";
    cases.push_back({"ECDSA curve name in lower case", &lower, 0x1044, {}, h256, Raw(m.p256_key, m.Sign(m.p256, h256))});

    // Ed25519 over the message as given: the RFC vectors, a bare hash as
    // the sign command has it signed, and a token's signing input.
    std::vector<Key> rfc_keys(2);
    // The vector has its final size before the loop starts. Growing it with push_back could move
    // the elements and invalidate the key pointers already stored in cases.
    for (size_t i = 0; i < 2; ++i) {
        rfc_keys[i].type = HSM_KEY_EDDSA;
        rfc_keys[i].curve = "25519";
        rfc_keys[i].point = Unhex(kRfc8032[i][0]);
        cases.push_back({"Ed25519 RFC 8032 test " + std::to_string(i + 2), &rfc_keys[i], 0x1057, {},
                         Unhex(kRfc8032[i][1]), Unhex(kRfc8032[i][2])});
    }
    // The -rawin option makes pkeyutl treat the input as the message itself. Ed25519 hashes
    // internally, so here the 32 hash bytes are simply a 32-byte message.
    cases.push_back({"Ed25519 over a hash", &m.ed_key, 0x1057, {}, h256, m.Sign(m.ed, h256, {"-rawin"})});
    const std::string signing_input = "eyJhbGciOiJFZERTQSJ9.eyJzdWIiOiJ0ZXN0In0";
    cases.push_back({"Ed25519 over a token's signing input", &m.ed_key, 0x1057, {}, signing_input,
                     m.Sign(m.ed, signing_input, {"-rawin"})});

    // The post-quantum vectors, wrapped in records as the server lists them.
    const auto &vectors = testutil::PqVerifyVectors();
    // Pins the size of the shared table. Without it, rows that got lost there would shrink this
    // test without a failure.
    ASSERT_EQ(vectors.size(), 17u);
    // Sized up front for the same reason as rfc_keys: the cases point at its elements.
    std::vector<Key> pq_keys(vectors.size());
    for (size_t i = 0; i < vectors.size(); ++i) {
        const auto &v = vectors[i];
        pq_keys[i].type = PqKeyType(v.algorithm);
        pq_keys[i].parameter_set = v.parameter_set;
        pq_keys[i].value.assign(v.public_key.begin(), v.public_key.end());
        // The rows share one mechanism number whatever their algorithm. They can all verify only
        // if the algorithm is chosen by the key type and parameter set of the record.
        cases.push_back({v.algorithm, &pq_keys[i], 0x80000002, {},
                         std::string(v.message.begin(), v.message.end()),
                         std::string(v.signature.begin(), v.signature.end())});
    }

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Points into the optional held by the case, so nothing is copied and the pointer is good
        // for as long as the case is.
        const DadAraMechanismParameter *p = c.parameter ? &*c.parameter : nullptr;
        EXPECT_EQ(Run(*c.key, c.mechanism, p, c.data, c.signature), 1) << testutil::ErrorText(h_);
        // Success must leave no error behind, even though the case before this one ended with
        // failed verifications on the same handle.
        EXPECT_EQ(h_.get()->errors, nullptr);

        // Relies on the numbering of key types: the post-quantum ones have to be at or above
        // HSM_KEY_MLDSA, and RSA, EC and EdDSA below it. A new type that breaks this order would
        // be checked against the wrong error.
        const bool pq = c.key->type >= HSM_KEY_MLDSA;
        const ErrorStack mismatch = pq ? ErrorStack{{6, "OQS_SIG_verify failed"}} : ErrorStack{{22, kMismatchText}};
        const std::string s = c.signature;
        // The spots are chosen to reach both parts of a two-part signature: in raw ECDSA the first
        // byte belongs to r and the last to s. The shortened copy tests the length check, since
        // its remaining bytes are all correct.
        for (const std::string &bad :
             {Flip(s, s.size() / 2), Flip(s, 0), Flip(s, s.size() - 1), s.substr(0, s.size() - 1)}) {
            EXPECT_EQ(Run(*c.key, c.mechanism, p, c.data, bad), 0);
            EXPECT_EQ(Errors(h_), mismatch);
        }
        // Changes the last data byte, so the data of a case must not be empty. For mechanism 1
        // that byte is part of the hash at the end of the DigestInfo, not of its header.
        EXPECT_EQ(Run(*c.key, c.mechanism, p, Flip(c.data, c.data.size() - 1), s), 0);
        EXPECT_EQ(Errors(h_), mismatch);
    }
}

// Inputs that do not fit the key, or a parameter that does not fit the
// signature, do not match; nothing is read beyond the lengths given.
TEST_F(Verify, InputsThatDoNotFitDoNotMatch)
{
    Material &m = M();
    const std::string h256 = m.Hash("sha256"), h1 = m.Hash("sha1");
    const std::string v15 = m.Sign(m.rsa, h256, {"-pkeyopt", "digest:sha256"});
    const std::string pss = m.Sign(m.rsa, h256,
                                   {"-pkeyopt", "digest:sha256", "-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt",
                                    "rsa_mgf1_md:sha1", "-pkeyopt", "rsa_pss_saltlen:32"});
    // The DigestInfo of a SHA-256 hash: a 19-byte header and the 32 hash bytes, 51 in total. Its
    // second byte, 0x31, is 49, the number of bytes that follow it.
    const std::string info = Unhex("3031300d060960864801650304020105000420") + h256;
    const std::string ecdsa = Raw(m.p256_key, m.Sign(m.p256, h256));
    const std::string ed = m.Sign(m.ed, h256, {"-rawin"});
    Key short_ed = m.ed_key;
    short_ed.point.pop_back();
    Key other_curve = m.p384_key;

    // Encodings that are wrong in one place only, signed as they stand by
    // openssl. EMSA-PKCS1-v1_5: 00 01, FF padding, 00, the DigestInfo.
    const std::string v15_em = std::string("\x00\x01", 2) + std::string(256 - info.size() - 3, '\xff') +
                               std::string(1, '\0') + info;
    // Signs the encoding with one byte replaced. With a 51-byte DigestInfo there are 256 - 51 - 3
    // = 202 padding bytes at positions 2 to 203, the zero separator is at 204 and the DigestInfo
    // starts at 205. The rows below change positions 2 and 203, the two ends of the padding.
    auto v15_with = [&](size_t at, char byte) {
        std::string em = v15_em;
        em[at] = byte;
        return m.SignRaw(m.rsa, em);
    };
    // EMSA-PSS with SHA-256, MGF1 SHA-1 and 32 bytes of salt on a 2048-bit
    // modulus: masked DB (223 bytes, the 0x01 separator at 190, after 190
    // zero bytes), H (32 bytes), 0xBC. Flipping a masked bit flips the same
    // bit of DB.
    const std::string pss_em = m.Recover(m.rsa, pss);
    // Flips the given bits of one byte and signs the result. Of the 256 bytes, positions 0 to 189
    // hold the masked zero padding, 190 the separator, 191 to 222 the salt, 223 to 254 the hash H,
    // and 255 the trailer. A masked byte can only be altered by XOR, because its plain value is
    // not visible; 0xBC ^ 0xBD is 1, which turns the trailer into 0xBD.
    auto pss_with = [&](size_t at, unsigned char flip) {
        std::string em = pss_em;
        em[at] = static_cast<char>(em[at] ^ flip);
        return m.SignRaw(m.rsa, em);
    };
    // The leftmost bit of EM (emBits is 2047) set: the public operation
    // takes only values below the modulus, so the salt is drawn until the
    // value with that bit set still is (one try in eight or better, as
    // openssl sets the two top bits of each prime).
    std::string top_bit;
    // Each pass signs again and so draws a new salt and a new encoding. At one success in eight,
    // 200 tries all fail with a chance of about 3 in a million million.
    for (int attempt = 0; attempt < 200 && top_bit.empty(); ++attempt) {
        std::string em = m.Recover(m.rsa, m.Sign(m.rsa, h256,
                                                 {"-pkeyopt", "digest:sha256", "-pkeyopt", "rsa_padding_mode:pss",
                                                  "-pkeyopt", "rsa_mgf1_md:sha1", "-pkeyopt", "rsa_pss_saltlen:32"}));
        // Sets the one bit of the first byte that a valid encoding must have clear. The rest of
        // the encoding stays valid, so the row that uses it depends on the check of this bit.
        em[0] = static_cast<char>(em[0] | 0x80);
        if (em < m.rsa_key.modulus)  // both 256 bytes: compared as unsigned bytes
            top_bit = m.SignRaw(m.rsa, em);
    }
    // Without this stop, the row would hand over an empty signature and be refused for a reason
    // that has nothing to do with the bit.
    ASSERT_FALSE(top_bit.empty()) << "no PSS encoding with its top bit set fell below the modulus";
    // Unchanged, both encodings verify as signed raw.
    const DadAraMechanismParameter pss_sha1 = Pss(DADARA_CKM_SHA256, DADARA_CKG_MGF1_SHA1, 32);
    // The control for the altered encodings: as the raw signing path yields signatures that
    // verify, a later failure comes from the altered byte and not from the way the signature was
    // made.
    ASSERT_EQ(Run(m.rsa_key, DADARA_CKM_SHA256_RSA_PKCS, nullptr, h256, m.SignRaw(m.rsa, v15_em)), 1)
        << testutil::ErrorText(h_);
    ASSERT_EQ(Run(m.rsa_key, DADARA_CKM_SHA256_RSA_PKCS_PSS, &pss_sha1, h256, m.SignRaw(m.rsa, pss_em)), 1)
        << testutil::ErrorText(h_);

    struct Row {
        const char *name;
        const Key *key;
        uint64_t mechanism;
        std::optional<DadAraMechanismParameter> parameter;
        std::string data, signature;
    };
    // Some rows sit on exact limits. PKCS#1 v1.5 padding takes at least 11 bytes, so a 256-byte
    // modulus carries up to 245 and the 246-byte input is one too many. A salt of UINT64_MAX would
    // wrap round to a small number if lengths were added to it before the comparison. The 62-byte
    // ECDSA signature is even, so a test that merely splits it into equal halves would not catch
    // it.
    const Row rows[] = {
        // A SHA-1 hash under a SHA-256 mechanism: Mbed TLS would read 32 bytes.
        {"20-byte hash, SHA-256 mechanism", &m.rsa_key, DADARA_CKM_SHA256_RSA_PKCS, {}, h1, v15},
        {"hash one byte long", &m.rsa_key, DADARA_CKM_SHA256_RSA_PKCS, {}, h256 + "x", v15},
        {"SHA-256 hash, SHA-384 mechanism", &m.rsa_key, DADARA_CKM_SHA384_RSA_PKCS, {}, h256, v15},
        {"signature with a zero byte in front", &m.rsa_key, DADARA_CKM_SHA256_RSA_PKCS, {}, h256,
         std::string(1, '\0') + v15},
        {"signature of one byte", &m.rsa_key, DADARA_CKM_SHA256_RSA_PKCS, {}, h256, "\x01"},
        {"signature not below the modulus", &m.rsa_key, DADARA_CKM_SHA256_RSA_PKCS, {}, h256,
         std::string(256, '\xff')},
        {"PKCS#1 v1.5 verified as PSS", &m.rsa_key, DADARA_CKM_SHA256_RSA_PKCS_PSS,
         Pss(DADARA_CKM_SHA256, DADARA_CKG_MGF1_SHA256, 32), h256, v15},
        {"DigestInfo in place of the hash", &m.rsa_key, DADARA_CKM_SHA256_RSA_PKCS, {}, info, v15},
        {"bare hash under mechanism 1", &m.rsa_key, DADARA_CKM_RSA_PKCS, {}, h256, v15},
        {"mechanism 1 data longer than the modulus allows", &m.rsa_key, DADARA_CKM_RSA_PKCS, {},
         std::string(246, 'a'), v15},
        {"PSS salt one byte short", &m.rsa_key, DADARA_CKM_SHA256_RSA_PKCS_PSS,
         Pss(DADARA_CKM_SHA256, DADARA_CKG_MGF1_SHA1, 31), h256, pss},
        {"PSS salt one byte long", &m.rsa_key, DADARA_CKM_SHA256_RSA_PKCS_PSS,
         Pss(DADARA_CKM_SHA256, DADARA_CKG_MGF1_SHA1, 33), h256, pss},
        {"PSS salt that cannot fit", &m.rsa_key, DADARA_CKM_SHA256_RSA_PKCS_PSS,
         Pss(DADARA_CKM_SHA256, DADARA_CKG_MGF1_SHA1, UINT64_MAX), h256, pss},
        {"PSS with the wrong MGF1 hash", &m.rsa_key, DADARA_CKM_SHA256_RSA_PKCS_PSS,
         Pss(DADARA_CKM_SHA256, DADARA_CKG_MGF1_SHA256, 32), h256, pss},
        {"PSS hash of the wrong length", &m.rsa_key, DADARA_CKM_SHA256_RSA_PKCS_PSS,
         Pss(DADARA_CKM_SHA256, DADARA_CKG_MGF1_SHA1, 32), h1, pss},
        {"PKCS#1 v1.5, first padding byte FE", &m.rsa_key, DADARA_CKM_SHA256_RSA_PKCS, {}, h256,
         v15_with(2, '\xfe')},
        {"PKCS#1 v1.5, last padding byte 7F", &m.rsa_key, DADARA_CKM_SHA256_RSA_PKCS, {}, h256,
         v15_with(256 - info.size() - 2, '\x7f')},
        {"PSS trailer BD", &m.rsa_key, DADARA_CKM_SHA256_RSA_PKCS_PSS, pss_sha1, h256, pss_with(255, 0xBC ^ 0xBD)},
        {"PSS separator 00", &m.rsa_key, DADARA_CKM_SHA256_RSA_PKCS_PSS, pss_sha1, h256, pss_with(190, 0x01)},
        {"PSS last zero of the padding 01", &m.rsa_key, DADARA_CKM_SHA256_RSA_PKCS_PSS, pss_sha1, h256,
         pss_with(189, 0x01)},
        {"PSS leftmost bit set, below the modulus", &m.rsa_key, DADARA_CKM_SHA256_RSA_PKCS_PSS, pss_sha1, h256,
         top_bit},
        {"ECDSA P-256 signature under a P-384 key", &other_curve, 0x1044, {}, h256, ecdsa},
        {"ECDSA signature of 62 bytes", &m.p256_key, 0x1044, {}, h256, ecdsa.substr(0, 62)},
        {"ECDSA signature as DER", &m.p256_key, 0x1044, {}, h256, m.Sign(m.p256, h256)},
        {"ECDSA over a 20-byte hash", &m.p256_key, 0x1044, {}, h1, ecdsa},
        {"Ed25519 key of 31 bytes", &short_ed, 0x1057, {}, h256, ed},
        {"Ed25519 signature of 63 bytes", &m.ed_key, 0x1057, {}, h256, ed.substr(0, 63)},
        {"Ed25519 signature of 65 bytes", &m.ed_key, 0x1057, {}, h256, ed + "x"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const DadAraMechanismParameter *p = r.parameter ? &*r.parameter : nullptr;
        // Whatever does not fit, the outcome is the same return value and the same single error. A
        // caller cannot tell a wrong length from a wrong signature, and a more specific message
        // would break this loop.
        EXPECT_EQ(Run(*r.key, r.mechanism, p, r.data, r.signature), 0);
        EXPECT_EQ(Errors(h_), (ErrorStack{{22, kMismatchText}}));
    }

    // The length given is what counts: a valid signature handed over one
    // byte short, its last byte still in the buffer, does not match.
    HsmObject record = m.rsa_key.Record();
    std::vector<unsigned char> whole(v15.begin(), v15.end());
    const auto *hash = reinterpret_cast<const unsigned char *>(h256.data());
    // The full length has to verify first; it proves that the failure after it comes from the
    // shorter length alone.
    EXPECT_EQ(DadAraVerifySignature(h_, &record, DADARA_CKM_SHA256_RSA_PKCS, nullptr, hash, h256.size(), whole.data(),
                                    whole.size()),
              1);
    EXPECT_EQ(DadAraVerifySignature(h_, &record, DADARA_CKM_SHA256_RSA_PKCS, nullptr, hash, h256.size(), whole.data(),
                                    whole.size() - 1),
              0);
    EXPECT_EQ(Errors(h_), (ErrorStack{{22, kMismatchText}}));

    // A post-quantum public key one byte short fails like any other
    // post-quantum failure.
    const auto &v = testutil::FindPqVector(testutil::PqVerifyVectors(), "ML-DSA-44");
    Key mldsa;
    mldsa.type = HSM_KEY_MLDSA;
    mldsa.parameter_set = v.parameter_set;
    // Leaves out the last byte of the key. The vector is sized to what remains, so a read of the
    // full key length would run past its end.
    mldsa.value.assign(v.public_key.begin(), v.public_key.end() - 1);
    EXPECT_EQ(Run(mldsa, 0x80000002, nullptr, std::string(v.message.begin(), v.message.end()),
                  std::string(v.signature.begin(), v.signature.end())),
              0);
    EXPECT_EQ(Errors(h_), (ErrorStack{{6, "OQS_SIG_verify failed"}}));
}

// Everything refused before a signature is checked, in the order checked,
// with exactly one error of the right context.
TEST_F(Verify, RefusalsInOrder)
{
    Material &m = M();
    const std::string h256 = m.Hash("sha256");
    // A filler of the size of an RSA-2048 signature. It need not be valid, as the refusals are
    // expected before a signature is looked at.
    const std::string sig(256, '\x01');

    // These records are separate structs, so changing one does not affect the others. Their
    // buffers belong to the shared key, which lives until the program ends.
    HsmObject certificate = m.rsa_key.Record();
    certificate.ObjectType = HSM_CLASS_CERTIFICATE;
    HsmObject pending = m.rsa_key.Record();
    pending.Pending = 1;
    HsmObject not_uploaded = m.rsa_key.Record();
    not_uploaded.Token = 0;
    HsmObject valid = m.rsa_key.Record();

    const unsigned char *d = reinterpret_cast<const unsigned char *>(h256.data());
    const unsigned char *s = reinterpret_cast<const unsigned char *>(sig.data());
    struct Order {
        const HsmObject *key;
        const unsigned char *data;
        uint64_t data_length;
        const unsigned char *signature;
        uint64_t signature_length;
        ErrorStack errors;
    };
    // The inputs also pin the order of the checks. The rows for the null key and the pending key
    // pass null data and a null signature, yet expect the error about the key, so the key has to
    // be checked before the buffers.
    const Order order[] = {
        {nullptr, nullptr, 0, nullptr, 0, {{3, "key == NULL"}}},
        {&certificate, d, 32, s, 256, {{19, "key != CryptokiPublicKey"}}},
        // A pending key is refused before any input is looked at.
        {&pending, nullptr, 0, nullptr, 0, {{15, "The specified key has not been created yet and can not be used"}}},
        {&not_uploaded, d, 32, s, 256,
         {{15, "The specified key has not been uploaded yet and can not be used"}}},
        {&valid, nullptr, 32, s, 256, {{3, "hash == NULL"}}},
        {&valid, d, 0, s, 256, {{4, "hash_len == 0"}}},
        {&valid, d, 32, nullptr, 256, {{3, "sig == NULL"}}},
        {&valid, d, 32, s, 0, {{4, "sig_len == 0"}}},
    };
    for (const Order &o : order) {
        SCOPED_TRACE(o.errors[0].second);
        EXPECT_EQ(DadAraVerifySignature(h_, o.key, DADARA_CKM_SHA256_RSA_PKCS, nullptr, o.data, o.data_length,
                                        o.signature, o.signature_length),
                  0);
        EXPECT_EQ(Errors(h_), o.errors);
        // The list is still there after Errors() has read it, as this line follows its pointer.
        // Because the next row again expects exactly one error, a call has to drop what the
        // previous call left behind.
        EXPECT_STREQ(h_.get()->errors->context, "DadAraVerifySignature");
    }

    // Per key type, with its own context.
    Key aes;
    aes.type = HSM_KEY_AES;
    Key no_modulus = m.rsa_key;
    // Record() turns the empty string into a null pointer with length 0, and the refusal then
    // comes from the check of the public key, with code -16512.
    no_modulus.modulus.clear();
    Key even_exponent = m.rsa_key;
    // The value 65536 in place of 65537; an RSA exponent must be odd. The length is given because
    // the literal contains zero bytes.
    even_exponent.exponent = std::string("\x01\x00\x00", 3);
    Key no_curve = m.p256_key;
    no_curve.curve.reset();
    Key k1 = m.p256_key;
    k1.curve = "secp256k1";
    Key compressed = m.p256_key;  // 0x02 or 0x03 by the parity of Y, then X
    // The point is 0x04, X at 1 to 32 and Y at 33 to 64, so byte 64 is the lowest of Y and its
    // last bit gives the parity. The result is a correct compressed point, 33 bytes long, so it is
    // its form that is refused and not its value.
    compressed.point = std::string(1, static_cast<char>(0x02 | (m.p256_key.point[64] & 1))) +
                       m.p256_key.point.substr(1, 32);
    Key off_curve = m.p256_key;
    // For a given X just two values of Y lie on the curve, and changing the lowest bit of one
    // practically never gives the other. The length and the 0x04 byte stay right, so the point is
    // read and then fails the curve check.
    off_curve.point[64] = static_cast<char>(off_curve.point[64] ^ 1);
    Key ed_no_curve = m.ed_key;
    ed_no_curve.curve.reset();
    Key ed448 = m.ed_key;
    ed448.curve = "448";
    Key ed_other = m.ed_key;
    // The name the library accepts is 25519; this longer spelling is refused as an unsupported
    // type.
    ed_other.curve = "Ed25519";
    Key mldsa4;
    mldsa4.type = HSM_KEY_MLDSA;
    // The value is a single byte, which would not be a usable key either. The expected error is
    // about the parameter set, so the set has to be looked up before the key bytes are used.
    mldsa4.parameter_set = 4;
    mldsa4.value = "x";
    Key sphincs16 = mldsa4;
    sphincs16.type = HSM_KEY_SPHINCS;
    sphincs16.parameter_set = 16;
    Key falcon3 = mldsa4;
    falcon3.type = HSM_KEY_FALCON;
    falcon3.parameter_set = 3;

    const DadAraMechanismParameter pss = Pss(DADARA_CKM_SHA256, DADARA_CKG_MGF1_SHA256, 32);
    DadAraMechanismParameter oaep{};
    oaep.ParameterType = "OAEP";
    const DadAraMechanismParameter md5_pss = Pss(DADARA_CKM_MD5, DADARA_CKG_MGF1_SHA256, 32);
    const DadAraMechanismParameter mgf6 = Pss(DADARA_CKM_SHA256, 6, 32);
    // Written in hexadecimal as Mbed TLS does, while the library's messages print decimal: -0x4E80
    // appears as -20096 and -0x4C80 as -19584.
    const int ecp_unavailable = -0x4E80;  // MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE
    const int ecp_invalid_key = -0x4C80;  // MBEDTLS_ERR_ECP_INVALID_KEY

    struct Refusal {
        const Key *key;
        uint64_t mechanism;
        const DadAraMechanismParameter *parameter;
        const char *context;
        uint32_t code;
        std::string message;
    };
    // Numbers in the messages are decimal, so mechanism 0x1041 shows up as 4161. Both 0x43 and
    // 0x0D lead to the checks of the PSS parameter. The row without a modulus passes a valid
    // parameter, since a missing one would be refused first with a different error.
    const Refusal refusals[] = {
        {&aes, 0x40, nullptr, "DadAraVerifySignature", 20, "Unsupported key type: 31"},
        {&m.rsa_key, 0x1041, nullptr, "VerifyRSASignature", 21, "Mechanism 4161 is not supported"},
        {&m.rsa_key, 0x43, nullptr, "VerifyRSASignature", 3, "PSS mechanism requires parameter"},
        {&m.rsa_key, 0x43, &oaep, "VerifyRSASignature", 3, "PSS mechanism requires parameter"},
        {&m.rsa_key, 0x0D, &md5_pss, "VerifyRSASignature", 21, "PSS hash alg 528 is not supported"},
        {&m.rsa_key, 0x43, &mgf6, "VerifyRSASignature", 21, "Mgf 6 is not supported"},
        {&no_modulus, 0x43, &pss, "VerifyRSASignature", 8,
         "Invalid public key; mbedtls_rsa_complete/mbedtls_rsa_check_pubkey returned -16512"},
        {&even_exponent, 0x40, nullptr, "VerifyRSASignature", 8,
         "Invalid public key; mbedtls_rsa_complete/mbedtls_rsa_check_pubkey returned -16896"},
        {&no_curve, 0x1044, nullptr, "VerifyECSignature", 20, "Missing curve on key object"},
        {&k1, 0x1044, nullptr, "VerifyECSignature", 20, "Unsupported curve secp256k1"},
        {&compressed, 0x1044, nullptr, "VerifyECSignature", 8,
         "Failed to load EC Key; mbedtls_ecp_point_read_binary/mbedtls_ecp_check_pubkey returned error " +
             std::to_string(ecp_unavailable)},
        {&off_curve, 0x1044, nullptr, "VerifyECSignature", 8,
         "Failed to load EC Key; mbedtls_ecp_point_read_binary/mbedtls_ecp_check_pubkey returned error " +
             std::to_string(ecp_invalid_key)},
        {&ed_no_curve, 0x1057, nullptr, "VerifyEDSignature", 20, "Missing curve on key object"},
        {&ed448, 0x1057, nullptr, "VerifyEDSignature", 14, "Ed448 support is not implemented"},
        {&ed_other, 0x1057, nullptr, "VerifyEDSignature", 20, "ED key type unsupported"},
        {&mldsa4, 0x80000002, nullptr, "VerifyPQSignature", 5, "Unknown Parameter Set 4"},
        {&sphincs16, 0x80000004, nullptr, "VerifyPQSignature", 5, "Unknown Parameter Set 16"},
        {&falcon3, 0x80000006, nullptr, "VerifyPQSignature", 5, "Unknown Parameter Set 3"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.message);
        // The same 32-byte hash and 256-byte signature go to all key types, although the signature
        // has the wrong length for EC and EdDSA. A length check placed before these refusals would
        // show up as a mismatch, code 22.
        EXPECT_EQ(Run(*r.key, r.mechanism, r.parameter, h256, sig), 0);
        EXPECT_EQ(Errors(h_), (ErrorStack{{r.code, r.message}}));
        // Errors found per key type carry the name of the inner function as context, whereas the
        // checks common to all types name DadAraVerifySignature. Only an unsupported key type is
        // reported by the outer function here.
        EXPECT_STREQ(h_.get()->errors->context, r.context);
    }

    // A null or foreign handle fails without an error record.
    EXPECT_EQ(DadAraVerifySignature(nullptr, &valid, 0x40, nullptr, d, 32, s, 256), 0);
    // A handle that was merely constructed, not obtained from the library. The call must turn it
    // down and leave its error list untouched, which the null check on errors confirms.
    DadAraHandle foreign;
    EXPECT_EQ(DadAraVerifySignature(&foreign, &valid, 0x40, nullptr, d, 32, s, 256), 0);
    EXPECT_EQ(foreign.errors, nullptr);
}

// --- DigestInfo -------------------------------------------------------------------------

TEST_F(Verify, MessageDigest)
{
    const std::string hash32(32, '\x5a');
    const auto *in = reinterpret_cast<const unsigned char *>(hash32.data());
    // Both outputs start with values that no successful call would produce, so the checks below
    // cannot pass on leftovers of the initialisation.
    unsigned char *digest = reinterpret_cast<unsigned char *>(1);
    uint64_t length = 99;

    ASSERT_EQ(DadAraCreateMessageDigest(h_, DADARA_CKM_SHA256, in, 32, &digest, &length), 1);
    // A 19-byte SHA-256 header and the 32-byte hash make 51.
    ASSERT_EQ(length, 51u);
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char *>(digest), 19)), "3031300d060960864801650304020105000420");
    EXPECT_EQ(memcmp(digest + 19, in, 32), 0);
    EXPECT_EQ(DadAraFreeMessageDigest(h_, digest), 1);

    // Any other mechanism copies the hash.
    ASSERT_EQ(DadAraCreateMessageDigest(h_, DADARA_CKM_RSA_PKCS, in, 20, &digest, &length), 1);
    EXPECT_EQ(length, 20u);
    EXPECT_EQ(memcmp(digest, in, 20), 0);
    EXPECT_EQ(DadAraFreeMessageDigest(h_, digest), 1);

    struct Wrong {
        uint64_t mechanism;
        const char *name;
        size_t length;
    };
    for (const Wrong &w : {Wrong{DADARA_CKM_MD5, "MD-5", 16}, Wrong{DADARA_CKM_SHA_1, "SHA-1", 20},
                           Wrong{DADARA_CKM_SHA224, "SHA-224", 28}, Wrong{DADARA_CKM_SHA256, "SHA-256", 32},
                           Wrong{DADARA_CKM_SHA384, "SHA-384", 48}, Wrong{DADARA_CKM_SHA512, "SHA-512", 64}}) {
        // Picks a length that is wrong for the mechanism but still inside the 32-byte input: 20 in
        // general, and 32 for SHA-1, where 20 would be right.
        const uint64_t bad = w.length == 20 ? 32 : 20;
        EXPECT_EQ(DadAraCreateMessageDigest(h_, w.mechanism, in, bad, &digest, &length), 0);
        // On failure the outputs are reset. Before the first pass digest still holds the address
        // freed above, so leaving it alone would hand the caller a dangling pointer.
        EXPECT_EQ(digest, nullptr);
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(Errors(h_), (ErrorStack{{1, std::string("Length of hash does not match chosen algorithm; ") + w.name +
                                                  " hash is " + std::to_string(w.length) + " bytes"}}));
        EXPECT_STREQ(h_.get()->errors->context, "DadAraCreateMessageDigest");
    }

    EXPECT_EQ(DadAraCreateMessageDigest(h_, DADARA_CKM_SHA256, nullptr, 32, &digest, &length), 0);
    EXPECT_EQ(Errors(h_), (ErrorStack{{3, "hash == NULL"}}));
    EXPECT_EQ(DadAraCreateMessageDigest(h_, DADARA_CKM_RSA_PKCS, in, 0, &digest, &length), 0);
    EXPECT_EQ(Errors(h_), (ErrorStack{{4, "hash_len == 0"}}));
    EXPECT_EQ(DadAraCreateMessageDigest(h_, DADARA_CKM_SHA256, in, 32, nullptr, &length), 0);
    EXPECT_EQ(Errors(h_), (ErrorStack{{3, "digest == NULL"}}));
    // Without a handle there is nowhere to record an error, but the output pointer is cleared all
    // the same.
    EXPECT_EQ(DadAraCreateMessageDigest(nullptr, DADARA_CKM_SHA256, in, 32, &digest, &length), 0);
    EXPECT_EQ(digest, nullptr);

    // Unlike free(), releasing a null pointer is reported as a failure, with or without a handle.
    EXPECT_EQ(DadAraFreeMessageDigest(h_, nullptr), 0);
    EXPECT_EQ(DadAraFreeMessageDigest(nullptr, nullptr), 0);
}

// --- ECDSA signature files -----------------------------------------------------------------

TEST(EcSignatureFile, DerOrRaw)
{
    // The point bytes are filler, not a point on the curve, as reading a signature file does not
    // validate the key. The lengths do matter: 65 bytes belong to 32-byte halves of the signature
    // and 133 bytes to 66-byte halves. The key without a point keeps its curve name, yet its DER
    // file is expected back as Raw.
    Key p256;
    p256.type = HSM_KEY_EC;
    p256.curve = "P256";
    p256.point = "\x04" + std::string(64, '\x11');
    Key p521 = p256;
    p521.curve = "P521";
    p521.point = "\x04" + std::string(132, '\x11');
    Key no_point = p256;
    no_point.point.clear();

    // The top bit is clear, so this value is a positive DER INTEGER of exactly 32 bytes and needs
    // no zero byte in front.
    const std::string r32 = "\x7f" + std::string(31, '\x01');
    const std::string s32 = std::string(32, '\x02');
    // Writes tag, length and value with a one-byte length, which holds up to 127 bytes. The value
    // is encoded as given, without minimising or sign handling, so that the rows can build
    // malformed numbers too.
    auto integer = [](const std::string &v) { return "\x02" + std::string(1, static_cast<char>(v.size())) + v; };
    auto seq = [](const std::string &content) {
        return "\x30" + std::string(1, static_cast<char>(content.size())) + content;
    };
    const std::string raw64 = r32 + s32;
    // r with a sign byte in front (top bit set), s shortened to one byte.
    const std::string r_high = "\x80" + std::string(31, '\x03');
    // P-521: 66-byte halves; the SEQUENCE takes the long form.
    const std::string r66 = std::string("\x01") + std::string(65, '\x04');
    // The first byte is zero. A DER INTEGER leaves it out, so s is encoded in 65 bytes and the
    // reader has to put the zero back to fill the 66-byte half.
    const std::string s66 = std::string("\x00\x01", 2) + std::string(64, '\x05');
    const std::string p521_content = integer(r66) + integer(s66.substr(1));
    // The content is 2 + 66 + 2 + 65 = 135 bytes, more than the short form can express. The length
    // is therefore 0x81, saying that one length byte follows, and then 0x87.
    const std::string p521_der = "\x30\x81" + std::string(1, static_cast<char>(p521_content.size())) + p521_content;

    struct Row {
        const char *name;
        const Key *key;
        std::string file;
        EcSignatureForm form;
        std::string signature;
    };
    // Three outcomes are told apart. A well-formed pair of positive numbers gives the two halves
    // padded to the field size. A well-formed pair with a number too large for the field gives
    // zeros of the raw size, and zero is not a valid r or s in ECDSA. Anything else comes back
    // unchanged as Raw, to be judged by the verification. Redundant zero bytes are tolerated:
    // three of them before a 32-byte r still count as 32 bytes.
    const Row rows[] = {
        {"raw r and s", &p256, raw64, EcSignatureForm::Raw, raw64},
        {"DER", &p256, seq(integer(r32) + integer(s32)), EcSignatureForm::Der, raw64},
        {"DER with a sign byte and a short s", &p256,
         seq(integer(std::string(1, '\0') + r_high) + integer("\x02")), EcSignatureForm::Der,
         r_high + std::string(31, '\0') + "\x02"},
        {"DER with redundant zero bytes", &p256, seq(integer(std::string(3, '\0') + r32) + integer(s32)),
         EcSignatureForm::Der, raw64},
        {"P-521 DER with a long-form length", &p521, p521_der, EcSignatureForm::Der,
         r66 + std::string(1, '\0') + s66.substr(1)},
        {"a 33-byte r does not fit P-256", &p256, seq(integer("\x01" + r32) + integer(s32)),
         EcSignatureForm::DerUnfit, std::string(64, '\0')},
        {"trailing byte after the SEQUENCE", &p256, seq(integer(r32) + integer(s32)) + "x", EcSignatureForm::Raw,
         seq(integer(r32) + integer(s32)) + "x"},
        {"SEQUENCE longer than the file", &p256, seq(integer(r32) + integer(s32)).substr(0, 40), EcSignatureForm::Raw,
         seq(integer(r32) + integer(s32)).substr(0, 40)},
        {"three INTEGERs", &p256, seq(integer(r32) + integer(s32) + integer("\x01")), EcSignatureForm::Raw,
         seq(integer(r32) + integer(s32) + integer("\x01"))},
        {"one INTEGER", &p256, seq(integer(r32)), EcSignatureForm::Raw, seq(integer(r32))},
        {"negative r", &p256, seq(integer(r_high) + integer(s32)), EcSignatureForm::Raw,
         seq(integer(r_high) + integer(s32))},
        {"zero r", &p256, seq(integer(std::string(1, '\0')) + integer(s32)), EcSignatureForm::Raw,
         seq(integer(std::string(1, '\0')) + integer(s32))},
        {"empty INTEGER", &p256, seq("\x02\x00" + integer(s32)), EcSignatureForm::Raw, seq("\x02\x00" + integer(s32))},
        {"indefinite length", &p256, "\x30\x80" + integer(r32) + integer(s32) + std::string(2, '\0'),
         EcSignatureForm::Raw, "\x30\x80" + integer(r32) + integer(s32) + std::string(2, '\0')},
        {"INTEGER length past the SEQUENCE", &p256, "\x30\x04\x02\x05\x01\x02", EcSignatureForm::Raw,
         "\x30\x04\x02\x05\x01\x02"},
        {"key without a point", &no_point, seq(integer(r32) + integer(s32)), EcSignatureForm::Raw,
         seq(integer(r32) + integer(s32))},
        {"empty file", &p256, "", EcSignatureForm::Raw, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        HsmObject record = r.key->Record();
        // The file buffer has exactly the size of its content, and out starts with a stray byte.
        // That byte must be gone afterwards, even for the empty file, so the function has to
        // replace the vector's content and not append to it.
        std::vector<unsigned char> file(r.file.begin(), r.file.end()), out = {0xEE};
        EXPECT_EQ(EcSignatureFromFile(&record, file.data(), file.size(), out), r.form);
        // Compared as hexadecimal so that a failure prints readable text for binary data.
        EXPECT_EQ(Hex(std::string(out.begin(), out.end())), Hex(r.signature));
    }
}

// A DER signature whose r does not fit the key's field never verifies.
TEST_F(Verify, UnfitDerSignatureDoesNotMatch)
{
    Material &m = M();
    const std::string h256 = m.Hash("sha256");
    const std::string der = m.Sign(m.p256, h256);
    const std::string raw = Raw(m.p256_key, der);
    // The same r and s with r made one byte too long by a non-zero byte.
    const std::string r = "\x01" + raw.substr(0, 32);
    const std::string s = raw.substr(32);
    // Both numbers are 33 bytes long, 0x21. The extra byte of r is 0x01 and changes its value,
    // while that of s is zero and does not, so r alone is too large. The content is 2 + 33 + 2 +
    // 33 = 70 bytes and fits the one-byte length below.
    std::string content = "\x02\x21" + r + "\x02\x21" + std::string(1, '\0') + s;
    std::string file = "\x30" + std::string(1, static_cast<char>(content.size())) + content;
    HsmObject record = m.p256_key.Record();
    std::vector<unsigned char> out;
    ASSERT_EQ(EcSignatureFromFile(&record, reinterpret_cast<const unsigned char *>(file.data()), file.size(), out),
              EcSignatureForm::DerUnfit);
    // The zeros produced for the unfit signature go through the ordinary verification and end as a
    // plain mismatch, so a verify command needs no separate path for this form.
    EXPECT_EQ(Run(m.p256_key, 0x1044, nullptr, h256, std::string(out.begin(), out.end())), 0);
    EXPECT_EQ(Errors(h_), (ErrorStack{{22, kMismatchText}}));
}

}  // namespace verify_test
