// Arbitrary keys, messages and signatures for every SPHINCS+ parameter set.
// Input: byte 0 picks the set (values past the last give an unknown set),
// byte 1 the mode (bit 0) and the code path (the rest, % 4: everything the
// processor has, AVX2 lanes alone, the SHA extensions alone, portable). Mode even: the key and signature get exactly the set's
// lengths (filled from the input, the rest zero), so the whole verification
// runs on arbitrary data. Mode odd: the rest is cut into key, message and
// signature of any lengths. Every buffer is a heap copy of exactly its length,
// so a read past one shows up under AddressSanitizer.
#include "cpufeatures.h"
#include "pq/pqsig.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct Sizes {
    size_t pk, sig;
};
constexpr Sizes kSizes[12] = {
    {32, 7856},  {32, 7856},  {32, 17088}, {32, 17088}, {48, 16224}, {48, 16224},
    {48, 35664}, {48, 35664}, {64, 29792}, {64, 29792}, {64, 49856}, {64, 49856},
};

// Takes up to `len` bytes from the input into a buffer of exactly `len` bytes.
std::vector<uint8_t> Take(const uint8_t *&data, size_t &size, size_t len)
{
    std::vector<uint8_t> out(len);
    size_t have = len < size ? len : size;
    if (have)
        memcpy(out.data(), data, have);
    data += have;
    size -= have;
    return out;
}

size_t TakeLength(const uint8_t *&data, size_t &size)
{
    if (size < 2)
        return 0;
    size_t v = size_t(data[0]) << 8 | data[1];
    data += 2;
    size -= 2;
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int variant = data[0] % 14 - 1;  // -1 and 12 are unknown sets
    const bool exact = (data[1] & 1) == 0;
    static constexpr unsigned kPaths[4] = {cpu::kAllFeatures, cpu::kAvx2, cpu::kShaNi, 0};
    cpu::LimitFeatures(kPaths[(data[1] >> 1) % 4]);
    data += 2;
    size -= 2;

    std::vector<uint8_t> pk, msg, sig;
    if (exact && variant >= 0 && variant < 12) {
        pk = Take(data, size, kSizes[variant].pk);
        const size_t msg_len = size ? data[0] : 0;
        if (size) {
            ++data;
            --size;
        }
        msg = Take(data, size, msg_len);
        sig = Take(data, size, kSizes[variant].sig);
    } else {
        pk = Take(data, size, TakeLength(data, size));
        msg = Take(data, size, TakeLength(data, size));
        sig = Take(data, size, size);
    }
    // Empty vectors hand over null pointers, which must be refused safely too.
    pq::SphincsVerify(variant, msg.empty() ? nullptr : msg.data(), msg.size(), sig.empty() ? nullptr : sig.data(),
                      sig.size(), pk.empty() ? nullptr : pk.data(), pk.size());
    return 0;
}
