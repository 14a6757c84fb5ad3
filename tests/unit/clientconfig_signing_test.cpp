// The helpers of the sign and JWT commands: ECDSA signatures as DER (checked
// by python3-cryptography, which decodes them back to r and s), the compact
// token split, the header's "alg", and whole files as Base64url with their
// size limit.
#include "capture.h"
#include "program.h"
#include "signing.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace clientconfig_signing_test {

using testutil::StdoutCapture;
using testutil::TempDir;
using testutil::WriteFile;

std::string Str(const std::vector<unsigned char> &v)
{
    return std::string(v.begin(), v.end());
}

TEST(EcSignatureToDer, MinimalIntegersReadBackByPython)
{
    struct Case {
        std::string name;
        std::string rs;  // r followed by s
    };
    std::string p521(132, '\0');
    p521[1] = '\x01';
    p521[66] = '\x01';
    for (size_t i = 2; i < 66; ++i)
        p521[i] = p521[i + 66] = static_cast<char>(0xA5);
    const Case cases[] = {
        {"top bits set", std::string(32, '\xFF') + std::string(32, '\x80')},
        {"leading zero bytes", std::string(31, '\0') + "\x01" + std::string(2, '\0') + std::string(30, '\x7F')},
        {"zero", std::string(64, '\0')},
        {"P-521 needs a long-form length", p521},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> der;
        ASSERT_TRUE(EcSignatureToDer(reinterpret_cast<const unsigned char *>(c.rs.data()), c.rs.size(), der));
        const size_t half = c.rs.size() / 2;
        testutil::ProgramOptions o;
        o.input = Str(der);
        testutil::ProgramResult r = testutil::RunProgram(
            {"/usr/bin/python3", "-c",
             "import sys; from cryptography.hazmat.primitives.asymmetric import utils; "
             "r, s = utils.decode_dss_signature(sys.stdin.buffer.read()); w = int(sys.argv[1]); "
             "sys.stdout.buffer.write(r.to_bytes(w, 'big') + s.to_bytes(w, 'big'))",
             std::to_string(half)},
            o);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.rs);
        if (c.name.rfind("P-521", 0) == 0) {
            EXPECT_EQ(der[1], 0x81);
        }
    }
    std::vector<unsigned char> der;
    const unsigned char odd[3] = {1, 2, 3};
    EXPECT_FALSE(EcSignatureToDer(odd, sizeof odd, der));
    EXPECT_FALSE(EcSignatureToDer(odd, 0, der));
}

TEST(BreakupSignedJWT, SplitsAtTheFirstTwoDots)
{
    struct Case {
        const char *token;
        const char *input;      // null: both outputs empty
        const char *signature;  // null: no signature part
    };
    const Case cases[] = {
        {"h.p.s", "h.p", "s"},
        {"head.pay.sig.more", "head.pay", "sig.more"},
        {"h.p.sig\n", "h.p", "sig\n"},
        {"h.p.", "h.p", nullptr},
        {"h.p", nullptr, nullptr},
        {".p.s", nullptr, nullptr},
        {"h..s", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"nodots", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.token);
        char *input = reinterpret_cast<char *>(1), *signature = reinterpret_cast<char *>(1);
        size_t inputLength = 9, signatureLength = 9;
        BreakupSignedJWT(c.token, &input, &inputLength, &signature, &signatureLength);
        if (c.input) {
            ASSERT_NE(input, nullptr);
            EXPECT_EQ(std::string(input, inputLength), c.input);
            EXPECT_EQ(input[inputLength], '\0');
        } else {
            EXPECT_EQ(input, nullptr);
            EXPECT_EQ(inputLength, 0u);
        }
        if (c.signature) {
            ASSERT_NE(signature, nullptr);
            EXPECT_EQ(std::string(signature, signatureLength), c.signature);
        } else {
            EXPECT_EQ(signature, nullptr);
            EXPECT_EQ(signatureLength, 0u);
        }
        free(input);
        free(signature);
    }
}

TEST(JwtHeaderAlgorithm, ReadsTheAlgMemberOnly)
{
    struct Case {
        std::string input;
        std::string alg;
    };
    const Case cases[] = {
        {"eyJhbGciOiJQUzI1NiJ9.e30", "PS256"},                              // {"alg":"PS256"}
        {"eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzM4NCJ9.e30", "RS384"},               // {"typ":"JWT","alg":"RS384"}
        {"eyJ4Ijp7ImFsZyI6IlBTMjU2In0sImFsZyI6IlJTMjU2In0.e30", "RS256"},  // nested "alg" skipped
        {"eyJhbGciOiJcdTAwNTBTNTEyIn0.e30", "PS512"},                       // {"alg":"\u0050S512"}
        {"eyJhbGciOjF9.e30", ""},                                           // {"alg":1}
        {"WyJhbGciXQ.e30", ""},                                             // ["alg"]
        {"!!!.e30", ""},
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(JwtHeaderAlgorithm(c.input.c_str(), c.input.size()), c.alg);
    }
}

TEST(ReadFileDataToB64Url, BytesAsTheyAreWithinTheLimit)
{
    TempDir dir;
    WriteFile(dir.file("lf"), "{}\n");
    WriteFile(dir.file("max"), std::string(10, 'a'));
    WriteFile(dir.file("over"), std::string(11, 'a'));
    WriteFile(dir.file("empty"), "");
    struct Case {
        std::string path;
        std::string text;  // empty: refused with the message
        std::string message;
    };
    const Case cases[] = {
        {dir.file("lf"), "e30K", ""},
        {dir.file("max"), "YWFhYWFhYWFhYQ", ""},
        {dir.file("over"), "", "ERROR: File '" + dir.file("over") + "' exceeds maximum allowed size 10.\n"},
        {dir.file("empty"), "", "ERROR: Error Encoding '" + dir.file("empty") + "' to Base 64.\n"},
        {dir.file("none"), "", "ERROR: Could not open file '" + dir.file("none") + "'.\n"},
        {dir.path(), "", "ERROR: Could not determine size of file '" + dir.path() + "'.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        char *text = reinterpret_cast<char *>(1);
        size_t length = 9;
        StdoutCapture out;
        const int ok = ReadFileDataToB64Url(c.path.c_str(), 10, &text, &length);
        EXPECT_EQ(ok, c.text.empty() ? 0 : 1);
        if (ok) {
            EXPECT_EQ(std::string(text, length), c.text);
            free(text);
        } else {
            EXPECT_EQ(text, nullptr);
            EXPECT_EQ(length, 0u);
        }
        EXPECT_EQ(out.Take(), c.message);
    }
}

}  // namespace clientconfig_signing_test
