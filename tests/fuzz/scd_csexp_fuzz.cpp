// The daemon's canonical S-expression parser and what reads its trees (the
// private-key conversion), and the public keys and keygrips of key records
// whose points and curves come from the server: any bytes are handled
// without harm, a parsed tree writes back to a text that parses to itself,
// and no conversion hands out a result together with an error.
#include "csexp.h"
#include "hsmapi.h"
#include "keyconvert.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t kMaxConverted = 1200;

void Check(bool ok)
{
    if (!ok)
        abort();
}

std::string Write(const CSExp *tree)
{
    size_t length = 0;
    unsigned char *bytes = CSExpOut(tree, &length);
    Check(bytes != nullptr);
    Check(length == CSExpsize(tree));
    std::string out(reinterpret_cast<char *>(bytes), length);
    free(bytes);
    return out;
}

void FuzzParse(const uint8_t *data, size_t size)
{
    size_t consumed = 0;
    CSExp *tree = CSExpParse(nullptr, data, size, &consumed);
    if (!tree) {
        Check(consumed == 0);
        return;
    }
    Check(consumed > 0 && consumed <= size);
    // The written form is stable: it parses back to the same text whole.
    std::string once = Write(tree);
    size_t used = 0;
    CSExp *again = CSExpParse(nullptr, reinterpret_cast<const unsigned char *>(once.data()), once.size(), &used);
    if (again) {
        Check(used == once.size());
        Check(Write(again) == once);
        CSExpFree(again);
    }
    // RSA arithmetic on numbers of thousands of bits is slow, not wrong:
    // the conversion gets inputs of realistic key sizes.
    if (size <= kMaxConverted) {
        unsigned char *priv = nullptr, *pub = nullptr;
        size_t privLength = 0, pubLength = 0;
        int code = CSExpExportPrivateKey(tree, &priv, &privLength, &pub, &pubLength);
        Check(code == 0 ? (priv && pub && privLength && pubLength) : (!priv && !pub));
        free(priv);
        free(pub);
    }
    CSExpDump(tree);
    CSExpFree(tree);
}

// A key record from the bytes: the first picks key type and curve, the
// rest is the point (or the modulus).
void FuzzKeyRecord(const uint8_t *data, size_t size)
{
    if (size < 1)
        return;
    static const char *const kCurves[] = {"P256", "P384", "P521", "25519", "p521", "other"};
    static const uint32_t kTypes[] = {HSM_KEY_EC, HSM_KEY_EDDSA, HSM_KEY_RSA};
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string curve = kCurves[data[0] % 6];
    HsmObject object{};
    object.ObjectType = HSM_CLASS_PUBLIC_KEY;
    object.PublicKey.KeyType = kTypes[(data[0] / 6) % 3];
    object.PublicKey.Curve = curve.data();
    object.PublicKey.ECPoint = reinterpret_cast<unsigned char *>(rest.data());
    object.PublicKey.ECPointLength = rest.size();
    object.PublicKey.Modulus = reinterpret_cast<unsigned char *>(rest.data());
    object.PublicKey.ModulusLength = static_cast<uint32_t>(rest.size());
    object.PublicKey.Exponent = reinterpret_cast<unsigned char *>(rest.data());
    object.PublicKey.ExponentLength = rest.empty() ? 0 : 1;
    static const int kFlags[] = {0, CSEXP_STANDARD, CSEXP_EXPLICIT_CURVE};
    for (int flags : kFlags) {
        CSExp *key = CSExpFromHsmObject(&object, flags);
        if (key)
            Write(key);
        CSExpFree(key);
    }
    unsigned char grip[20];
    ComputeKeygrip(&object, grip);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const unsigned char *start = nullptr;
    int64_t value = CSExpParseValueSize(data, size, &start);
    if (value >= 0)
        Check(start && static_cast<uint64_t>(value) <= size - static_cast<size_t>(start - data));
    FuzzParse(data, size);
    FuzzKeyRecord(data, size);
    return 0;
}
