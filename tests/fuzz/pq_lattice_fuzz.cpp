// Arbitrary keys, messages and signatures for the ML-DSA and Falcon
// verifiers. Input: one byte choosing the verifier (value % 5) and the code
// path (value / 5 % 3: everything the processor has, AVX2 alone, portable),
// the key and message lengths (16 bits each, little-endian), the key, the
// message, and the rest as signature. Each part is copied to a buffer of its exact size so that any
// read past it is caught.
#include "cpufeatures.h"
#include "pq/pqsig.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

std::vector<uint8_t> Take(const uint8_t *&data, size_t &size, size_t want)
{
    const size_t n = std::min(want, size);
    std::vector<uint8_t> out(data, data + n);
    data += n;
    size -= n;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    const unsigned which = data[0] % 5;
    static constexpr unsigned kPaths[3] = {cpu::kAllFeatures, cpu::kAvx2, 0};
    cpu::LimitFeatures(kPaths[data[0] / 5 % 3]);
    const size_t pk_len = data[1] | (data[2] << 8);
    const size_t msg_len = data[3] | (data[4] << 8);
    data += 5;
    size -= 5;
    const auto pk = Take(data, size, pk_len);
    const auto msg = Take(data, size, msg_len);
    const auto sig = Take(data, size, size);
    switch (which) {
    case 0:
    case 1:
    case 2: {
        static constexpr int kLevels[] = {44, 65, 87};
        pq::MlDsaVerify(kLevels[which], msg.data(), msg.size(), sig.data(), sig.size(), pk.data(), pk.size());
        break;
    }
    default:
        pq::FalconVerify(which == 3 ? 9 : 10, msg.data(), msg.size(), sig.data(), sig.size(), pk.data(),
                         pk.size());
        break;
    }
    return 0;
}
