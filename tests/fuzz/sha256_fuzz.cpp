// The SHA-256 entry point against Mbed TLS on arbitrary input, on the
// portable and the SHA-extension paths, hashed whole and in pieces whose
// lengths come from the input, and the eight-lane compression against the
// one-lane one. Input: two bytes of split seed, then the message.
#include "cpufeatures.h"
#include "mbedtls_compat.h"
#include "sha256.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    unsigned seed = data[0] | data[1] << 8;
    data += 2;
    size -= 2;
    unsigned char want[32];
    compat::Sha256(data, size, want);

    for (unsigned features : {0u, unsigned{cpu::kAllFeatures}}) {
        cpu::LimitFeatures(features);
        unsigned char got[32];
        Sha256(size ? data : nullptr, size, got);
        if (memcmp(got, want, 32) != 0)
            abort();
        Sha256Context ctx;
        Sha256Start(&ctx);
        for (size_t pos = 0; pos < size;) {
            seed = seed * 1103515245u + 12345u;
            size_t piece = (seed >> 16) % 200;
            if (piece > size - pos)
                piece = size - pos;
            Sha256Update(&ctx, data + pos, piece);
            pos += piece;
        }
        Sha256Finish(&ctx, got);
        if (memcmp(got, want, 32) != 0)
            abort();

        // Eight lanes over blocks cut from the input (zero-padded).
        unsigned char blocks[8][64] = {};
        const unsigned char *lanes[8];
        for (int j = 0; j < 8; ++j) {
            const size_t at = j * 64;
            if (at < size)
                memcpy(blocks[j], data + at, size - at < 64 ? size - at : 64);
            lanes[j] = blocks[j];
        }
        unsigned char digests[8][32];
        Sha256CompressX8(kSha256InitialState, lanes, digests);
        for (int j = 0; j < 8; ++j) {
            uint32_t state[8];
            memcpy(state, kSha256InitialState, sizeof state);
            Sha256Compress(state, blocks[j], 1);
            for (int i = 0; i < 8; ++i)
                for (int k = 0; k < 4; ++k)
                    if (digests[j][4 * i + k] != static_cast<unsigned char>(state[i] >> (24 - 8 * k)))
                        abort();
        }
    }
    cpu::LimitFeatures(cpu::kAllFeatures);
    return 0;
}
