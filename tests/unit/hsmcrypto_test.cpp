// Reading the crypto, JWT and key-upload replies (flags, duplicates, nested
// values, strict Base64, printable errors), and the refusals of the
// operations before anything is sent.
#include "configenv.h"
#include "errors.h"
#include "handle.h"
#include "hsmcrypto.h"
#include "sim_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hsmcrypto_test {

ORVALT_ISOLATE_CONFIG("hsmcrypto");

// Owned copy of what a parser filled in, so a test can compare it after the response has been
// freed. The optionals keep a null pointer apart from an empty value: "ResultData":"" gives an
// empty string, "ResultData":null gives nullopt.
struct Reply {
    bool success = false;
    bool try_later = false;
    std::optional<std::string> error;
    std::optional<std::string> result;  // raw bytes
};

// Runs the parser chosen by jwt over the body, copies the outcome into a Reply and frees the
// response, so the tests never hold parser memory themselves.
Reply Read(const std::string &body, bool jwt)
{
    // Zeroed first, so a member the parser leaves alone reads as no flag, no pointer and no
    // length.
    HsmApiResponse r{};
    if (jwt)
        ParseHsmJwtReply(body.data(), body.size(), &r);
    else
        ParseHsmCryptoReply(body.data(), body.size(), &r);
    Reply out{r.Success != 0, r.TryLater != 0, std::nullopt, std::nullopt};
    if (r.Error)
        out.error = r.Error;
    if (r.ResultData) {
        // Built from the length, not as a C string: decoded bytes may contain zeros, and 00 01 02
        // would otherwise come out empty.
        out.result = std::string(reinterpret_cast<char *>(r.ResultData), r.ResultLength);
        if (jwt) {
            // The index is one past the counted text, so this relies on the JWT parser allocating
            // a byte more than ResultLength. Raw crypto results are not held to that, hence the
            // check is made for JWT alone.
            EXPECT_EQ(r.ResultData[r.ResultLength], '\0') << "JWT text is zero-terminated";
        }
    }
    // Comes after the copies above, which read through the pointers this call releases.
    FreeHsmApiResponse(&r);
    return out;
}

// The length of 3 is needed because the first byte is zero. It is what "AAEC" decodes to: the
// letters stand for 0, 0, 4 and 2, and those 24 bits regroup as 00 01 02.
const std::string kBytes012("\x00\x01\x02", 3);

TEST(CryptoReply, MembersFlagsAndResult)
{
    // One reply body and what Read must make of it; {} in an optional column means the member has
    // to be absent, not merely empty.
    struct Case {
        const char *body;
        bool success;
        bool try_later;
        std::optional<std::string> error;
        std::optional<std::string> result;
    };
    // The raw literals keep their backslashes, so the parser itself sees the JSON escapes.
    // "AQ\/\/" becomes "AQ//", with values 0, 16, 63, 63, and thus 01 0f ff. In the duplicate rows
    // a later null also takes away an earlier good value. In the error row the escape character
    // turns into '?' and the line break into a blank.
    const std::vector<Case> cases = {
        {R"({"Success":true,"ResultData":"AAEC"})", true, false, {}, kBytes012},
        {R"({"ResultData":"AAEC","Success":true,"Other":1})", true, false, {}, kBytes012},
        // JSON escapes are undone before decoding; line breaks are skipped.
        {R"({"Success":true,"ResultData":"AA\r\nEC"})", true, false, {}, kBytes012},
        {R"({"Success":true,"ResultData":"AQ\/\/"})", true, false, {}, std::string("\x01\x0f\xff", 3)},
        {R"({"Success":true,"ResultData":"AQ=="})", true, false, {}, std::string("\x01", 1)},
        {R"({"Success":true,"ResultData":""})", true, false, {}, std::string()},
        // Anything but a string is no result, never Base64.
        {R"({"Success":true,"ResultData":null})", true, false, {}, {}},
        {R"({"Success":true,"ResultData":1234})", true, false, {}, {}},
        {R"({"Success":true,"ResultData":{"a":"AAEC"}})", true, false, {}, {}},
        {R"({"Success":true,"ResultData":["AAEC"]})", true, false, {}, {}},
        // The last of duplicate members counts.
        {R"({"Success":true,"ResultData":"AAEC","ResultData":"AQID"})", true, false, {}, std::string("\x01\x02\x03")},
        {R"({"Success":true,"ResultData":"AAEC","ResultData":null})", true, false, {}, {}},
        {R"({"Success":true,"Success":false})", false, false, {}, {}},
        // Flags are set only by a literal true.
        {R"({"Success":"true","TryLater":1})", false, false, {}, {}},
        {R"({"Success":null,"TryLater":true,"Error":"busy"})", false, true, "busy", {}},
        // Nested values are skipped whole: their members are not the reply's.
        {R"({"X":{"Success":true,"ResultData":"AAEC"},"Success":false})", false, false, {}, {}},
        {R"({"X":[{"Success":true},[true]],"Success":false})", false, false, {}, {}},
        {R"({"Success":false,"X":{"a":{"b":[1,{"c":2}]}},"Success":true,"ResultData":"AAEC"})", true, false, {},
         kBytes012},
        // Server texts are made printable; a nested or null Error is none.
        {R"({"Error":"first","Error":"bad\u001b[2Jline\nnext"})", false, false, "bad?[2Jline next", {}},
        {R"({"Error":{"text":"x"}})", false, false, {}, {}},
        {R"({"Error":null,"Success":false})", false, false, {}, {}},
    };
    for (const Case &c : cases) {
        // Puts the body into the failure message, as the rows share the same four checks.
        SCOPED_TRACE(c.body);
        Reply r = Read(c.body, false);
        EXPECT_EQ(r.success, c.success);
        EXPECT_EQ(r.try_later, c.try_later);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.result, c.result);
    }
}

// Replies that cannot be read leave nothing: no success, no text, no result.
TEST(CryptoReply, UnreadableRepliesLeaveNothing)
{
    // Several bodies start with a valid "Success":true, so a parser that fails later must take
    // back the flag it has already set. The last one has a good Error ahead of the broken Base64,
    // and that text must go as well. "{}" is well formed but ends in the same empty state.
    const std::vector<std::string> bodies = {
        "",
        "not json",
        "[]",
        "{}",
        R"("Success")",
        R"({"Success":true)",
        R"({"Success":true,"ResultData":"AAE"})",        // unfinished group
        R"({"Success":true,"ResultData":"AA*C"})",       // outside the alphabet
        R"({"Success":true,"ResultData":"AA=C"})",       // padding inside
        R"({"Success":true,"ResultData":"A==="})",       // three padding characters
        R"({"Success":true,"ResultData":"AAEC===="})",   // a group of padding alone
        R"({"Success":true,"ResultData":"AA EC"})",      // blank
        R"({"Success":true,"ResultData":"AA\\EC"})",     // a backslash of its own
        R"({"Success":true,"ResultData":"AA\u0000EC"})",  // refused escape
        R"({"Success":true,"Error":"x","ResultData":"AAE"})",
    };
    for (const std::string &body : bodies) {
        SCOPED_TRACE(body);
        Reply r = Read(body, false);
        EXPECT_FALSE(r.success);
        EXPECT_FALSE(r.try_later);
        // Tests whether the optional holds anything, so even an empty error text would fail here.
        EXPECT_FALSE(r.error);
        EXPECT_FALSE(r.result);
    }
}

// A JWT result is copied without Base64 decoding: "AAEC" stays four characters here, where the
// crypto parser gives three bytes.
TEST(JwtReply, ResultIsTheTextAsSent)
{
    struct Case {
        const char *body;
        bool success;
        std::optional<std::string> result;
    };
    // The row with "Success":false still yields "t", so callers must look at the flag and not take
    // a result as a sign of success. "a\/b" keeps its backslash and comes back as four characters.
    // As with crypto replies, the last duplicate wins and nested members are skipped.
    const std::vector<Case> cases = {
        {R"({"Success":true,"ResultData":"AAEC"})", true, "AAEC"},
        {R"({"Success":true,"ResultData":"eyJh.eyJi.c2ln"})", true, "eyJh.eyJi.c2ln"},
        // Byte for byte, escapes included: no unescaping.
        {R"({"Success":true,"ResultData":"a\/b"})", true, "a\\/b"},
        {R"({"Success":true,"ResultData":null})", true, {}},
        {R"({"Success":true,"ResultData":7})", true, {}},
        {R"({"X":{"Success":true},"Success":false,"ResultData":"t"})", false, "t"},
        {R"({"Success":true,"ResultData":"t1","ResultData":"t2"})", true, "t2"},
        {"not json", false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        Reply r = Read(c.body, true);
        EXPECT_EQ(r.success, c.success);
        EXPECT_EQ(r.result, c.result);
    }
}

// The store response is checked for two members, so the TryLater and ResultData in one of the rows
// must pass without effect.
TEST(StoreReply, SuccessAndErrorOnly)
{
    struct Case {
        const char *body;
        bool success;
        std::optional<std::string> error;
    };
    // In {"Success":true,1:2} the flag is read before the malformed member, and the expected false
    // shows that a broken reply withdraws it. An Error that is an array counts as no error text,
    // while the tab escape in "a\tb" becomes a blank.
    const std::vector<Case> cases = {
        {R"({"Success":true})", true, {}},
        {R"({"Success":false,"Error":"Key exists"})", false, "Key exists"},
        {R"({"Success":true,"TryLater":true,"ResultData":"AAEC"})", true, {}},
        {R"({"X":{"Success":true}})", false, {}},
        {R"({"Success":true,"Error":["a"]})", true, {}},
        {R"({"Error":"a\tb","Success":false})", false, "a b"},
        {"{}", false, {}},
        {R"({"Success":true,1:2})", false, {}},
        {"", false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        // Zeroed for every row, so neither a flag nor an error pointer carries over from the row
        // before.
        HsmStoreResponse r{};
        std::string body = c.body;
        ParseHsmStoreReply(body.data(), body.size(), &r);
        EXPECT_EQ(r.Success != 0, c.success);
        // A null pointer becomes nullopt, since building a std::string from null is undefined.
        EXPECT_EQ(r.Error ? std::optional<std::string>(r.Error) : std::nullopt, c.error);
        // The error text belongs to the caller. Passing null is fine for rows without one, as free
        // ignores it.
        free(r.Error);
    }
}

// The reply of "api/getgpgpublickey": its members, escaped or not, and the
// readings that give nothing.
TEST(CryptoReply, GpgPublicKeyReply)
{
    // Plain strings suffice here: absent and empty members are both expected as "".
    struct Case {
        std::string body;
        bool success;
        std::string fingerprint, key, error;
    };
    const Case cases[] = {
        {R"({"Success":true,"Fingerprint":"AB\u0043D","PublicKey":"mQEN","Location":"x","Other":[1,{"a":2}]})",
         true, "ABCD", std::string("\x99\x01\x0D", 3), ""},
        {R"({"Success":"true","PublicKey":"mQEN"})", false, "", std::string("\x99\x01\x0D", 3), ""},
        {R"({"Success":false,"Error":"No key\nhere"})", false, "", "", "No key here"},
        {R"([{"Success":true}])", false, "", "", ""},
        {R"({"Success":true,"PublicKey":)", false, "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        HsmGpgResponse r{};
        ParseHsmGpgReply(c.body.data(), c.body.size(), &r);
        EXPECT_EQ(r.Success != 0, c.success);
        EXPECT_EQ(r.Fingerprint ? std::string(r.Fingerprint) : "", c.fingerprint);
        // Uses the stored length because the key is binary and may hold zero bytes.
        EXPECT_EQ(r.PublicKey ? std::string(reinterpret_cast<char *>(r.PublicKey), r.PublicKeyLength) : "", c.key);
        EXPECT_EQ(r.Error ? std::string(r.Error) : "", c.error);
        FreeHsmGpgResponse(&r);
    }
}

// The reply handler wipes the body it read: it may hold a plain text.
TEST(CryptoReply, HandlerWipesTheBody)
{
    // Must be a writable string, as the handler overwrites the buffer it is given. The eight
    // Base64 characters decode to the six bytes of "secret".
    std::string body = R"({"Success":true,"ResultData":"c2VjcmV0"})";
    HsmApiResponse r{};
    ProcessHsmCryptoResponse(nullptr, 200, body.data(), static_cast<int64_t>(body.size()), &r);
    EXPECT_EQ(r.HttpStatus, 200);
    // Fatal on mismatch, because the next line reads six bytes through the pointer.
    ASSERT_EQ(r.ResultLength, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(r.ResultData), 6), "secret");
    // The size is unchanged and every byte is zero, member names and punctuation included. The
    // decoded result survives, so it must be a copy and not a view into the body.
    EXPECT_EQ(body, std::string(body.size(), '\0'));
    FreeHsmApiResponse(&r);
}

// --- Refusals before a request ----------------------------------------------------

using Stack = testutil::ErrorStack;
using testutil::Errors;

// Gives each test a fresh handle. The loops below reuse it for many failing calls and still expect
// exactly one error entry after each, so entries from earlier calls must not pile up.
class CryptoRefusal : public ::testing::Test {
protected:
    void SetUp() override
    {
        char *failure = nullptr;
        // A fatal failure here skips the test body, but GoogleTest still runs TearDown.
        ASSERT_EQ(DadAraInitialize(&h_, 0, "hsmcrypto", nullptr, &failure), 1) << (failure ? failure : "");
    }
    void TearDown() override { DadAraShutdown(h_); }

    DadAraHandle *h_ = nullptr;
};

// Checks which refusal comes first when several arguments are bad at once; callers see a single
// error, so reordering the checks would change what they get.
TEST_F(CryptoRefusal, DeriveChecksInOrder)
{
    unsigned char *out = nullptr;
    uint64_t length = 0;
    DadAraMechanismParameter p{};
    p.ParameterType = "ECDH1";
    // An RSA private key: the right class of object but the wrong type of key for this derivation.
    HsmObject rsa_key{};
    rsa_key.ObjectType = HSM_CLASS_PRIVATE_KEY;
    rsa_key.PrivateKey.KeyType = HSM_KEY_RSA;
    // A certificate record carries no key type, whatever its other parts hold.
    HsmObject certificate{};
    certificate.ObjectType = HSM_CLASS_CERTIFICATE;
    certificate.PrivateKey.KeyType = HSM_KEY_EC;
    // The two parts disagree on purpose. Reading PrivateKey would accept this object as EC; for a
    // public key the PublicKey part counts, and that says RSA.
    HsmObject ec_public{};
    ec_public.ObjectType = HSM_CLASS_PUBLIC_KEY;
    ec_public.PrivateKey.KeyType = HSM_KEY_EC;  // the wrong part: not read
    ec_public.PublicKey.KeyType = HSM_KEY_RSA;

    struct Case {
        const HsmObject *key;
        const DadAraMechanismParameter *parameter;
        unsigned char **out;
        uint64_t *length;
        const char *message;
    };
    // Later rows repair what earlier ones were refused for and leave the rest bad. The
    // destinations are thus checked before the parameter, the parameter before the key, and a null
    // key before its type is looked at.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, &length, "destination derived_key cannot be NULL"},
        {nullptr, nullptr, &out, nullptr, "destination derived_key_len cannot be NULL"},
        {nullptr, nullptr, &out, &length, "parameter cannot be NULL"},
        {nullptr, &p, &out, &length, "private_key cannot be NULL"},
        {&rsa_key, &p, &out, &length, "private_key must be an EC key"},
        {&certificate, &p, &out, &length, "private_key must be an EC key"},
        {&ec_public, &p, &out, &length, "private_key must be an EC key"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(DadAraApiDeriveKey(h_, 0x1050, c.key, c.parameter, c.out, c.length), 0);
        EXPECT_EQ(Errors(h_), (Stack{{3, c.message}}));
        // The context names the public entry point, so the error can be traced to the call the
        // user made.
        EXPECT_STREQ(h_->errors->context, "DadAraApiDeriveKey");
    }
}

// Code 3 goes with a missing pointer or key name, code 4 with a length that is not positive.
TEST_F(CryptoRefusal, StoreChecksInOrder)
{
    const unsigned char key[] = {1, 2, 3};
    struct Case {
        const char *key_id;
        const unsigned char *public_key;
        int64_t public_length;
        const unsigned char *private_key;
        int64_t private_length;
        uint32_t code;
        const char *message;
    };
    // A null public key with length 0 gets past the public checks, so that part is optional, but a
    // given one needs a positive length. For the private key the length is checked first: null
    // with 0 complains of the length, null with 3 of the pointer.
    const Case cases[] = {
        {nullptr, key, 3, key, 3, 3, "key is required"},
        {"k", key, 0, key, 3, 4, "public_key_len > 0 is required"},
        {"k", key, -1, key, 3, 4, "public_key_len > 0 is required"},
        {"k", nullptr, 0, key, 0, 4, "private_key_len > 0 is required"},
        {"k", nullptr, 0, nullptr, 0, 4, "private_key_len > 0 is required"},
        {"k", nullptr, 0, nullptr, 3, 3, "private_key is required"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(DadAraApiStoreObject(h_, c.key_id, nullptr, c.public_key, c.public_length, c.private_key,
                                       c.private_length, nullptr, nullptr, nullptr),
                  0);
        EXPECT_EQ(Errors(h_), (Stack{{c.code, c.message}}));
    }
}

TEST_F(CryptoRefusal, MissingKeysAndDestinations)
{
    HsmObject key{};
    // A nonzero token gets the key past the upload check, so the refusals below come from the
    // missing arguments.
    key.Token = 1;
    unsigned char *out = nullptr;
    uint64_t length = 0;
    char *token = nullptr;
    // Neither 0 nor 1, so the later comparison with 0 proves that the call wrote the result.
    int verified = 7;
    const unsigned char data[] = {1};

    EXPECT_EQ(DadAraApiSign(h_, 1, 1, nullptr, data, 1, nullptr, &out, &length), 0);
    EXPECT_EQ(Errors(h_), (Stack{{3, "key cannot be NULL"}}));
    EXPECT_EQ(DadAraApiSign(h_, 1, 1, &key, data, 1, nullptr, nullptr, &length), 0);
    // Pins the code of the first entry and leaves its wording open.
    EXPECT_EQ(Errors(h_)[0].first, 3u);
    EXPECT_EQ(DadAraApiVerify(h_, 1, 1, nullptr, data, 1, data, 1, nullptr, &verified), 0);
    EXPECT_EQ(Errors(h_), (Stack{{3, "key cannot be NULL"}}));
    EXPECT_EQ(DadAraApiEncrypt(h_, 1, nullptr, data, 1, nullptr, &out, &length), 0);
    EXPECT_EQ(Errors(h_), (Stack{{3, "key cannot be NULL"}}));
    EXPECT_EQ(DadAraApiDecrypt(h_, 1, &key, data, 1, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(Errors(h_)[0].first, 3u);
    EXPECT_EQ(DadAraApiSignJwt(h_, nullptr, "h", "p", nullptr, &token, &length), 0);
    EXPECT_EQ(Errors(h_), (Stack{{3, "key cannot be NULL"}}));

    // A key not uploaded, or not created yet, is refused before a request.
    key.Token = 0;
    // Any non-null address will do: it is a mark that shows the refused call resets the
    // destination, and it is never read through or freed.
    out = reinterpret_cast<unsigned char *>(&verified);
    EXPECT_EQ(DadAraApiSign(h_, 1, 1, &key, data, 1, nullptr, &out, &length), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(Errors(h_), (Stack{{15, "The specified key has not been uploaded yet and can not be used"}}));
    // The token is still 0; Pending merely changes the wording from not uploaded to not created.
    key.Pending = 1;
    EXPECT_EQ(DadAraApiVerify(h_, 1, 1, &key, data, 1, data, 1, nullptr, &verified), 0);
    // A refused verification must leave 0 behind, or a caller that ignores the return value could
    // take the old 7 for a match.
    EXPECT_EQ(verified, 0);
    EXPECT_EQ(Errors(h_), (Stack{{15, "The specified key has not been created yet and can not be used"}}));
}

TEST_F(CryptoRefusal, NotImplementedAndBadHandles)
{
    // The three entry points take nothing but a handle, so one function pointer type covers them.
    struct Case {
        int (*fn)(DadAraHandle *);
        const char *message;
        const char *context;
    };
    // Message and context are given per row because the third function reports a name other than
    // its own.
    const Case cases[] = {
        {DadAraApiWrapKey, "DadAraApiWrapKey not implemented", "DadAraApiWrapKey"},
        {DadAraApiUnwrapKey, "DadAraApiUnwrapKey not implemented", "DadAraApiUnwrapKey"},
        {DadAraApiVerifyJwt, "LibApiVerifyJwt not implemented", "LibApiVerifyJwt"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.fn(h_), 0);
        EXPECT_EQ(Errors(h_), (Stack{{14, c.message}}));
        EXPECT_STREQ(h_->errors->context, c.context);
        EXPECT_EQ(c.fn(nullptr), 0);
    }

    // A foreign handle: 0, its stack untouched.
    DadAraHandle foreign;
    // This handle never went through DadAraInitialize. With a null stack, any attempt to record an
    // error would show as a changed pointer or a crash.
    foreign.errors = nullptr;
    unsigned char *out = nullptr;
    uint64_t length = 0;
    HsmObject key{};
    EXPECT_EQ(DadAraApiSign(&foreign, 1, 1, &key, nullptr, 0, nullptr, &out, &length), 0);
    EXPECT_EQ(DadAraApiStoreObject(&foreign, "k", nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(DadAraApiWrapKey(&foreign), 0);
    // Still null after three calls, so none of them gave the handle a stack of its own.
    EXPECT_EQ(foreign.errors, nullptr);
}

}  // namespace hsmcrypto_test
