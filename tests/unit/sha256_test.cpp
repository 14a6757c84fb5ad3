// The SHA-256 entry point on each compression path: against Mbed TLS on
// random lengths and split points, against `openssl dgst` on files, and the
// eight-lane compression against the one-lane one.
#include "cpupaths.h"
#include "mbedtls_compat.h"
#include "program.h"
#include "sha256.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace sha256_test {

using Bytes = std::vector<unsigned char>;

std::string Hex(const unsigned char *p, size_t n)
{
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string Digest(const Bytes &in)
{
    unsigned char out[32];
    Sha256(in.data(), in.size(), out);
    return Hex(out, 32);
}

std::string MbedDigest(const Bytes &in)
{
    unsigned char out[32];
    compat::Sha256(in.data(), in.size(), out);
    return Hex(out, 32);
}

Bytes RandomBytes(std::mt19937 &rng, size_t n)
{
    Bytes b(n);
    for (auto &c : b)
        c = static_cast<unsigned char>(rng());
    return b;
}

class Sha256Path : public testing::TestWithParam<testutil::CpuPath> {
protected:
    void SetUp() override { SKIP_UNLESS_CPU_PATH(path_, GetParam()); }
    testutil::ScopedCpuPath path_{GetParam()};
};

TEST_P(Sha256Path, KnownAnswers)
{
    const struct {
        std::string in;
        const char *digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits the block, so padding takes two.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Digest(Bytes(c.in.begin(), c.in.end())), c.digest) << c.in.size() << " bytes";
    unsigned char out[32];
    Sha256(nullptr, 0, out);
    EXPECT_EQ(Hex(out, 32), cases[0].digest);
}

// Every length around the block boundaries and random ones up to 8 KiB, in
// one piece and cut at random points (also into empty pieces), against
// Mbed TLS's SHA-256.
TEST_P(Sha256Path, MatchesMbedTlsOnRandomInputs)
{
    std::mt19937 rng(20240601);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; ++n)
        lengths.push_back(n);
    for (int i = 0; i < 300; ++i)
        lengths.push_back(rng() % 8193);
    for (size_t len : lengths) {
        const Bytes in = RandomBytes(rng, len);
        const std::string want = MbedDigest(in);
        ASSERT_EQ(Digest(in), want) << len << " bytes in one piece";

        Sha256Context ctx;
        Sha256Start(&ctx);
        size_t pos = 0;
        while (pos < len) {
            const size_t piece = rng() % 3 == 0 ? 0 : rng() % (len - pos + 1);
            Sha256Update(&ctx, in.data() + pos, piece);
            pos += piece;
        }
        unsigned char out[32];
        Sha256Finish(&ctx, out);
        ASSERT_EQ(Hex(out, 32), want) << len << " bytes in pieces";

        // A started context is reusable for the next message.
        Sha256Start(&ctx);
        Sha256Update(&ctx, in.data(), len);
        Sha256Finish(&ctx, out);
        ASSERT_EQ(Hex(out, 32), want) << len << " bytes, context reused";
    }
}

// Each lane of the eight-lane compression gives what the one-lane
// compression gives on its own block, also when some lanes are left out
// (whole groups of four among them).
TEST_P(Sha256Path, EightLanesMatchOneLane)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        uint32_t start[8];
        for (auto &w : start)
            w = static_cast<uint32_t>(rng());
        Bytes blocks = RandomBytes(rng, 8 * 64);
        const unsigned char *lanes[8];
        for (int j = 0; j < 8; ++j)
            lanes[j] = blocks.data() + 64 * ((j * 5 + round) % 8);  // lanes in shuffled order
        const unsigned left_out = round < 20 ? 0u : round < 40 ? static_cast<unsigned>(rng()) & 0x7F : 0x0Fu << (round % 2 * 4);
        for (int j = 0; j < 8; ++j)
            if (left_out & (1u << j))
                lanes[j] = nullptr;
        unsigned char digests[8][32];
        Sha256CompressX8(start, lanes, digests);
        for (int j = 0; j < 8; ++j) {
            if (!lanes[j])
                continue;
            uint32_t state[8];
            std::copy(start, start + 8, state);
            Sha256Compress(state, lanes[j], 1);
            unsigned char want[32];
            for (int i = 0; i < 8; ++i)
                for (int k = 0; k < 4; ++k)
                    want[4 * i + k] = static_cast<unsigned char>(state[i] >> (24 - 8 * k));
            ASSERT_EQ(Hex(digests[j], 32), Hex(want, 32)) << "round " << round << " lane " << j;
        }
    }
}

// Files hashed in pieces of the size a file reader would use, against
// `openssl dgst -sha256` on the same files.
TEST_P(Sha256Path, MatchesOpensslOnFiles)
{
    testutil::TempDir dir;
    std::mt19937 rng(99);
    for (size_t len : {size_t(0), size_t(1), size_t(55), size_t(56), size_t(64), size_t(65536 + 17),
                       size_t(3 << 20)}) {
        const Bytes content = RandomBytes(rng, len);
        const std::string path = dir.file("f" + std::to_string(len));
        testutil::WriteFile(path, std::string(content.begin(), content.end()));

        Sha256Context ctx;
        Sha256Start(&ctx);
        FILE *f = fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::vector<unsigned char> buf(1 << 20);
        size_t got;
        while ((got = fread(buf.data(), 1, buf.size(), f)) > 0)
            Sha256Update(&ctx, buf.data(), got);
        fclose(f);
        unsigned char out[32];
        Sha256Finish(&ctx, out);

        const auto r = testutil::RunProgram({"openssl", "dgst", "-sha256", "-r", path});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, 64), Hex(out, 32)) << len << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Sha256Path,
                         testing::Values(testutil::kPortablePath, testutil::kShaNiPath, testutil::kAvx2Path,
                                         testutil::kAvx512Path),
                         [](const auto &p) { return testutil::CpuPathName(p.param); });

}  // namespace sha256_test
