// Request bodies of the signing server's API (member order, value forms,
// refusals), the description of the calling process and the file hash.
#include "configenv.h"
#include "errors.h"
#include "dadara/filter.h"
#include "handle.h"
#include "hsmapi.h"
#include "hsmapi_internal.h"
#include "program.h"
#include "sim_client.h"
#include "sysutil.h"
#include "testjson.h"
#include "testutil.h"
#include "utf8strings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace hsmapi_request_test {

ORVALT_ISOLATE_CONFIG("hsmreq");

using testutil::Json;

// Collects the names in the order the parsed object yields them, so a test can compare member
// order with one vector comparison. Looking members up by name would hide a change of order.
std::vector<std::string> MemberNames(const Json &j)
{
    std::vector<std::string> names;
    for (const auto &[name, value] : j.members())
        names.push_back(name);
    return names;
}

// Appends the path as the last argument of the tool and keeps the first 64 characters of its
// output, since a SHA-256 digest of 32 bytes prints as 64 hex digits. The tool must therefore
// print the digest before anything else. A failing tool is recorded as a test failure but does not
// stop the caller, which then compares against whatever was printed.
std::string Sha256Hex(const std::vector<std::string> &tool, const std::string &path)
{
    std::vector<std::string> argv = tool;
    argv.push_back(path);
    testutil::ProgramResult r = testutil::RunProgram(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, 64);
}

// The cast lets raw digest bytes pass as characters; n bytes give 2n digits, so a digest of 32
// bytes matches the 64 characters that Sha256Hex returns.
std::string Hex(const unsigned char *bytes, size_t n)
{
    return testutil::Hex({reinterpret_cast<const char *>(bytes), n});
}

// The body a builder handed out: its text, checked against its length and
// parsed as JSON.
struct Built {
    // The builder's return value. When it is 0 the text stays empty and the JSON stays
    // default-constructed, so tests look at the result before reading either.
    int result = 0;
    std::string text;
    Json json;
};

class HsmRequest : public ::testing::Test {
protected:
    // An assertion that fails here keeps the test body from running. The key is the smallest one
    // the crypto builder accepts: a KeyId and a Token of 1, with everything else zero from its
    // initialiser.
    void SetUp() override
    {
        char *failure = nullptr;
        ASSERT_EQ(DadAraInitialize(&h_, 0, "hsmreq", nullptr, &failure), 1) << (failure ? failure : "");
        key_.KeyId = key_id_;
        key_.Token = 1;
    }
    void TearDown() override { DadAraShutdown(h_); }

    // Runs any callable that takes the two output pointers, so that every builder goes through the
    // same checks of its output contract: null and 0 on refusal, a terminated text of the reported
    // length on success.
    template <class F>
    Built Build(F &&builder)
    {
        // Deliberately wrong starting values. A builder that refused without writing its outputs
        // would leave the 1 and the 99 behind, and the two checks in the failure branch would
        // report it.
        char *body = reinterpret_cast<char *>(1);
        uint64_t length = 99;
        Built b;
        b.result = builder(&body, &length);
        if (!b.result) {
            EXPECT_EQ(body, nullptr);
            EXPECT_EQ(length, 0u);
            return b;
        }
        // The text is copied before the buffer goes back to HsmApiFreeRequest, because the parse
        // and later checks need it. The strlen comparison shows both that the buffer is terminated
        // and that no zero byte sits inside the body.
        b.text.assign(body, length);
        EXPECT_EQ(strlen(body), length);
        HsmApiFreeRequest(body);
        b.json = Json::Parse(b.text);
        return b;
    }
    Built Object(const DadAraFilterHandle *filter, int chains = 0, int archived = 0)
    {
        return Build([&](char **b, uint64_t *n) { return GetHsmObjectRequest(h_, filter, chains, archived, b, n); });
    }
    // The parameter comes before the data here so that tests can leave out the trailing arguments,
    // while GetHsmCryptoRequest takes it after the verify data. Keep the two orders apart when
    // changing this call.
    Built Crypto(const HsmObject &key, uint64_t mechanism, uint64_t client_mechanism,
                 const DadAraMechanismParameter *parameter = nullptr, const unsigned char *data = nullptr,
                 int64_t data_length = 0, const unsigned char *verify = nullptr, int64_t verify_length = 0)
    {
        return Build([&](char **b, uint64_t *n) {
            return GetHsmCryptoRequest(h_, &key, mechanism, client_mechanism, data, data_length, verify,
                                       verify_length, parameter, b, n);
        });
    }
    // Uses a fixed header and payload and no verify data, so the outcome depends only on the key
    // and the parameter. Tests that need other texts or verify data call the builder through Build
    // themselves.
    Built Jwt(const HsmObject &key, const DadAraMechanismParameter *parameter)
    {
        return Build([&](char **b, uint64_t *n) {
            return GetHsmJwtRequest(h_, &key, "aGVhZGVy", "cGF5bG9hZA", nullptr, 0, parameter, b, n);
        });
    }
    // Reads the code kept on the handle, not one tied to a particular call, so it has to be
    // checked right after the call that was refused.
    uint32_t Error() { return DadAraGetError(h_); }

    DadAraHandle *h_ = nullptr;
    // A writable array, because KeyId is a plain char pointer. It belongs to the fixture and so
    // lives as long as key_, which points into it.
    char key_id_[8] = "key-1";
    HsmObject key_{};
};

TEST_F(HsmRequest, ObjectBodyWithoutFilterIsTheTemplate)
{
    // Both settings live on the handle and would add LabelFilter and Experimental to the body, so
    // they are switched off before the comparison with the bare template.
    h_->label_filter.clear();
    h_->experimental_features = 0;
    Built b = Object(nullptr);
    ASSERT_EQ(b.result, 1);
    // The template is stored without its closing brace. Optional members can then be appended to
    // it, and a body with none of them is the template plus one character.
    EXPECT_EQ(b.text, h_->object_request_template + "}");
    EXPECT_EQ(MemberNames(b.json),
              (std::vector<std::string>{"ClientInfo", "OperatingSystemName", "OperatingSystemVersion"}));
    EXPECT_EQ(b.json["ClientInfo"]["ClientLibraryName"].str(), "hsmreq");
    EXPECT_EQ(b.json["ClientInfo"]["ClientLibraryVersion"].str(), DadAraGetVersion(h_));
    const char *os_name = nullptr, *os_version = nullptr;
    GetOSInfo(&os_name, &os_version);
    EXPECT_EQ(b.json["OperatingSystemName"].str(), os_name);
    EXPECT_EQ(b.json["OperatingSystemVersion"].str(), os_version);
}

// An operating-system name cut in the middle of a character still makes
// valid JSON: the broken part becomes U+FFFD.
TEST_F(HsmRequest, OperatingSystemNameIsMadeValidUtf8)
{
    // The name ends in a lone lead byte and the version in a byte that no UTF-8 text contains. The
    // directory has to outlive HsmApiInitialize, which is when the file is needed.
    testutil::TempDir dir;
    testutil::WriteFile(dir.file("os-release"), "NAME=\"Caf\xC3\xA9 OS\xC3\"\nVERSION=\"1\xFF\"\n");
    ResetOSInfoForTesting(dir.file("os-release").c_str());
    // The system's name enters the template at this point, while the replacement file is in force.
    // The override is dropped before the body is built, yet the body still shows the text from the
    // file, which proves that it comes from the template.
    ASSERT_EQ(HsmApiInitialize(h_), 1);
    ResetOSInfoForTesting(nullptr);
    Built b = Object(nullptr);
    ASSERT_EQ(b.result, 1);
    // NAME and VERSION are joined by one space, and each broken byte turns into its own three-byte
    // U+FFFD. The complete two-byte character in front of them stays as it was.
    EXPECT_EQ(b.json["OperatingSystemName"].str(), "Caf\xC3\xA9 OS\xEF\xBF\xBD 1\xEF\xBF\xBD");
}

TEST_F(HsmRequest, ObjectBodyMembersInOrder)
{
    // Only the first four slots are meant to be sent; the count of 4 in the filter decides that,
    // not the zeros in the rest of the array. The values -1 and INT32_MAX show that types are
    // written as signed decimal numbers.
    int32_t environments[DADARA_FILTER_MAX_TYPES] = {1, 4, -1, INT32_MAX};
    int32_t classes[DADARA_FILTER_MAX_TYPES] = {3};
    char key_id[] = "kid", context[] = "ctx";
    DadAraFilterHandle f{key_id, context, classes, 1, environments, 4, DADARA_FILTER_INCLUDE_PENDING};
    // The labels come from the handle, not from the filter record. The blank before each label is
    // dropped, so this text becomes the two labels alpha and beta.
    h_->label_filter = " alpha, beta";
    h_->experimental_features = 1;
    // The two ones request IncludeChains and IncludeArchived, while IncludePending comes from the
    // flag in the filter record.
    Built b = Object(&f, 1, 1);
    ASSERT_EQ(b.result, 1);
    EXPECT_EQ(MemberNames(b.json),
              (std::vector<std::string>{"ClientInfo", "OperatingSystemName", "OperatingSystemVersion",
                                        "IncludeChains", "IncludeArchived", "IncludePending", "KeyId", "KeyContext",
                                        "EnvironmentFilter", "ObjectTypeFilter", "LabelFilter", "Experimental"}));
    // Comparing names proves the order but not the spacing, so the tail of the body is searched as
    // plain text, including its closing brace.
    EXPECT_NE(b.text.find(", \"EnvironmentFilter\": [ 1, 4, -1, 2147483647 ], \"ObjectTypeFilter\": [ 3 ], "
                          "\"LabelFilter\": [ \"alpha\", \"beta\" ], \"Experimental\": true}"),
              std::string::npos)
        << b.text;
    EXPECT_EQ(b.json["KeyId"].str(), "kid");
    EXPECT_EQ(b.json["KeyContext"].str(), "ctx");

    // Flags clear, no filter lists: none of those members.
    f = DadAraFilterHandle{};
    h_->label_filter.clear();
    h_->experimental_features = 0;
    b = Object(&f);
    // The three members left are those of the template: ClientInfo and the two about the operating
    // system. An empty filter record thus adds as little as a null one.
    EXPECT_EQ(b.json.members().size(), 3u) << b.text;
}

TEST_F(HsmRequest, LabelFilterSplitting)
{
    // White space in front of a label is skipped and white space behind it is kept, so \" a ,b\"
    // gives \"a \" and \"b\". An empty label counts when a comma ends it, as in \"a,,b\" or \"a,
    // ,b\", but not when the text ends there: \"a, \" gives just \"a\".
    const struct {
        const char *filter;
        std::vector<std::string> labels;
    } cases[] = {
        {" a ,b", {"a ", "b"}},
        {"a,,b", {"a", "", "b"}},
        {"a, ", {"a"}},
        {" ", {}},
        {"", {}},
        {",a", {"", "a"}},
        {"a, ,b", {"a", "", "b"}},
        {"\tone", {"one"}},
    };
    h_->experimental_features = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.filter);
        // The splitter is checked on its own first and then through a whole body, so a failure
        // shows whether the splitting or the writing of the member went wrong.
        EXPECT_EQ(SplitLabelFilter(c.filter), c.labels);
        h_->label_filter = c.filter;
        Built b = Object(nullptr);
        ASSERT_EQ(b.result, 1);
        const Json *sent = b.json.find("LabelFilter");
        // A filter without labels sends no member at all.
        ASSERT_EQ(sent != nullptr, !c.labels.empty()) << b.text;
        if (sent) {
            std::vector<std::string> got;
            for (const Json &l : sent->array())
                got.push_back(l.str());
            EXPECT_EQ(got, c.labels);
        }
    }
}

TEST_F(HsmRequest, TextValuesArriveExactly)
{
    // Mixes characters that JSON must escape with percent sequences and an apostrophe, which would
    // do harm if the text were used as a format or put between single quotes. It has no comma and
    // no leading white space, so it also survives as one label.
    const std::string nasty = "q\"s'b\\p%%s%d\n\r\t\x01\x1f end \xC3\xA9";
    HsmObject key{};
    key.KeyId = const_cast<char *>(nasty.c_str());
    key.KeyContext = const_cast<char *>(nasty.c_str());
    key.Token = 1;
    Built crypto = Crypto(key, 1, 1);
    ASSERT_EQ(crypto.result, 1);
    EXPECT_EQ(crypto.json["KeyId"].str(), nasty);
    EXPECT_EQ(crypto.json["KeyContext"].str(), nasty);

    Built store = Build([&](char **b, uint64_t *n) {
        // The same text goes into all five text arguments, and the two byte buffers are left null
        // so that no other optional member appears.
        return GetHsmStoreRequest(h_, nasty.c_str(), nasty.c_str(), nullptr, 0, nullptr, 0, nasty.c_str(),
                                  nasty.c_str(), nasty.c_str(), b, n);
    });
    ASSERT_EQ(store.result, 1);
    for (const char *member : {"KeyId", "KeyContext", "KeyCreationTimestamp", "ClientKeyIdentifier",
                               "PrivateKeyPassword"})
        EXPECT_EQ(store.json[member].str(), nasty) << member;

    h_->label_filter = nasty;
    Built object = Object(nullptr);
    ASSERT_EQ(object.result, 1);
    EXPECT_EQ(object.json["LabelFilter"][0].str(), nasty);
    // No value reaches the text as anything but escaped JSON.
    EXPECT_EQ(object.text.find('%'), std::string::npos);
    // JSON permits a raw percent sign and a raw apostrophe, so the parsed comparison above would
    // accept them too. Only a search of the text shows that the builder sends them as escapes.
    EXPECT_EQ(object.text.find('\''), std::string::npos);
}

TEST_F(HsmRequest, StoreBody)
{
    // Three bytes encode without padding, to AQID, while four need it. The values near 0xFF yield
    // slashes, which tells the standard Base64 alphabet from the URL variant.
    const unsigned char pub[] = {1, 2, 3}, priv[] = {0xFF, 0xFE, 0xFD, 0xFC};
    Built b = Build([&](char **out, uint64_t *n) {
        return GetHsmStoreRequest(h_, "id", "ctx", pub, 3, priv, 4, "20240501", "client-id", "pw", out, n);
    });
    ASSERT_EQ(b.result, 1);
    EXPECT_EQ(MemberNames(b.json),
              (std::vector<std::string>{"ClientInfo", "OperatingSystemName", "OperatingSystemVersion", "KeyId",
                                        "KeyContext", "PublicKey", "PrivateKey", "KeyCreationTimestamp",
                                        "ClientKeyIdentifier", "PrivateKeyPassword"}));
    EXPECT_EQ(b.json["PublicKey"].str(), "AQID");
    EXPECT_EQ(b.json["PrivateKey"].str(), "//79/A==");
    // A store body closes directly after its last member, whereas crypto and JWT bodies have a
    // space before the brace.
    EXPECT_TRUE(b.text.ends_with("\"pw\"}")) << b.text;

    // Only the KeyId is required.
    b = Build([&](char **out, uint64_t *n) {
        return GetHsmStoreRequest(h_, "id", nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, out, n);
    });
    ASSERT_EQ(b.result, 1);
    // Three template members plus KeyId. Arguments passed as null leave their member out instead
    // of sending it as null.
    EXPECT_EQ(b.json.members().size(), 4u);
}

// Lengths that do not fit, and a request without a KeyId: refused with 5
// and nothing built.
TEST_F(HsmRequest, RefusedBeforeBuilding)
{
    // Holds just four bytes although the lengths below claim up to INT_MAX + 1. A builder
    // therefore has to judge the length before it reads any data.
    const unsigned char bytes[4] = {};
    const int64_t too_long = int64_t{INT_MAX} + 1;
    // One length below zero, the first one above the int range (2147483648) and the lowest 64-bit
    // value, which would become 0 if it were merely cut to 32 bits.
    for (int64_t length : {int64_t{-1}, too_long, INT64_MIN}) {
        SCOPED_TRACE(length);
        Built b = Build([&](char **out, uint64_t *n) {
            return GetHsmStoreRequest(h_, "id", nullptr, bytes, length, nullptr, 0, nullptr, nullptr, nullptr, out, n);
        });
        EXPECT_EQ(b.result, 0);
        EXPECT_EQ(Error(), DADARA_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(Crypto(key_, 1, 1, nullptr, bytes, length).result, 0);
        EXPECT_EQ(Error(), DADARA_ERR_INVALID_ARGUMENT);
        // The data is valid here, one byte long, so the refusal can only come from the length of
        // the verify data.
        EXPECT_EQ(Crypto(key_, 1, 1, nullptr, bytes, 1, bytes, length).result, 0);
        EXPECT_EQ(Error(), DADARA_ERR_INVALID_ARGUMENT);
    }
    DadAraMechanismParameter iv{"IV"};
    // This length is unsigned, so a negative value cannot occur and only the upper limit is tried.
    // It shows that buffers inside a parameter obey the same limit as the direct arguments.
    iv.Iv = {bytes, uint64_t{INT_MAX} + 1};
    EXPECT_EQ(Crypto(key_, 1, 1, &iv).result, 0);
    EXPECT_EQ(Error(), DADARA_ERR_INVALID_ARGUMENT);

    // No bytes: the length does not matter and the member is left out.
    Built b = Crypto(key_, 1, 1, nullptr, nullptr, -5);
    ASSERT_EQ(b.result, 1);
    EXPECT_FALSE(b.json.has("Data"));

    // Token is set so that the key counts as uploaded. Otherwise the crypto builder could refuse
    // it as not usable yet, and the test would not reach the rule about the KeyId.
    HsmObject unnamed{};
    unnamed.Token = 1;
    EXPECT_EQ(Crypto(unnamed, 1, 1).result, 0);
    EXPECT_EQ(Error(), DADARA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(Jwt(unnamed, nullptr).result, 0);
    EXPECT_EQ(Error(), DADARA_ERR_INVALID_ARGUMENT);
    Built store = Build([&](char **out, uint64_t *n) {
        return GetHsmStoreRequest(h_, nullptr, "ctx", nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, out, n);
    });
    EXPECT_EQ(store.result, 0);
    EXPECT_EQ(Error(), DADARA_ERR_INVALID_ARGUMENT);
}

// A filter record whose count claims more values than its buffer holds (it
// can only be written by hand) is refused, not read past its buffer.
TEST_F(HsmRequest, FilterCountsBeyondTheirBuffersAreRefused)
{
    DadAraFilterHandle *f = nullptr;
    ASSERT_EQ(DadAraFilterCreate(&f, nullptr), 1);
    // Frees the record even when a later assertion leaves the test early. The plain pointer f
    // stays in use for reading and for changing the counts.
    std::unique_ptr<DadAraFilterHandle, int (*)(DadAraFilterHandle *)> owned(f, DadAraFilterFree);
    for (int v = 0; v < DADARA_FILTER_MAX_TYPES; ++v) {
        ASSERT_EQ(DadAraFilterAddEnvironmentType(f, v, nullptr), 1);
        ASSERT_EQ(DadAraFilterAddObjectType(f, v, nullptr), 1);
    }
    // Exactly full lists are still accepted, which places the limit between
    // DADARA_FILTER_MAX_TYPES and one more.
    Built full = Object(f);
    ASSERT_EQ(full.result, 1);
    EXPECT_EQ(full.json["EnvironmentFilter"].array().size(), size_t{DADARA_FILTER_MAX_TYPES});
    EXPECT_EQ(full.json["ObjectTypeFilter"].array().size(), size_t{DADARA_FILTER_MAX_TYPES});

    // The counts are overstated one at a time, and each is put back to the full value afterwards.
    // While one is tried the other is valid, so the refusal belongs to the count under test.
    for (int32_t *count : {&f->EnvironmentTypeCount, &f->ObjectTypeCount}) {
        for (int32_t claimed : {DADARA_FILTER_MAX_TYPES + 1, INT32_MAX}) {
            *count = claimed;
            EXPECT_EQ(Object(f).result, 0) << claimed;
            EXPECT_EQ(Error(), DADARA_ERR_INVALID_ARGUMENT);
            // The message quotes the limit as a number, so a change of DADARA_FILTER_MAX_TYPES
            // also changes the text expected here.
            EXPECT_NE(testutil::ErrorText(h_).find("more than 10"), std::string::npos) << testutil::ErrorText(h_);
        }
        *count = DADARA_FILTER_MAX_TYPES;
    }
}

// JSON text is UTF-8: a caller's text that is not is refused with 5 and
// nothing is built. The error names the member but never shows the value.
TEST_F(HsmRequest, TextThatIsNotUtf8IsRefused)
{
    // Besides the two marked entries there are a byte that cannot occur in UTF-8, a two-byte
    // character cut after its lead byte, an overlong form of the slash and a three-byte character
    // that lacks its last byte.
    const char *const broken[] = {
        "\xFF", "end\xC3", "\xC0\xAF", "\xED\xA0\x80" /* surrogate */, "\xF4\x90\x80\x80" /* past U+10FFFF */,
        "ok \xE2\x82",
    };
    h_->label_filter.clear();
    for (const char *bad : broken) {
        SCOPED_TRACE(testutil::Hex(bad));
        HsmObject key{};
        key.Token = 1;
        key.KeyId = const_cast<char *>("kid");
        // Build has already checked that both outputs were cleared. The error text is compared in
        // full, so any part of the rejected value in it would fail the test.
        auto refused = [&](const Built &b, const char *member) {
            EXPECT_EQ(b.result, 0) << member;
            EXPECT_EQ(Error(), DADARA_ERR_INVALID_ARGUMENT) << member;
            EXPECT_EQ(testutil::ErrorText(h_), std::string("The value of ") + member + " is not valid UTF-8");
        };
        auto store = [&](const char *id, const char *context, const char *stamp, const char *client,
                         const char *password) {
            return Build([&](char **b, uint64_t *n) {
                return GetHsmStoreRequest(h_, id, context, nullptr, 0, nullptr, 0, stamp, client, password, b, n);
            });
        };
        // Each call breaks a single argument and keeps the others null or plain. The member named
        // in the message must then be the broken one, whatever order the builder checks them in.
        refused(store(bad, nullptr, nullptr, nullptr, nullptr), "KeyId");
        refused(store("id", bad, nullptr, nullptr, nullptr), "KeyContext");
        refused(store("id", nullptr, bad, nullptr, nullptr), "KeyCreationTimestamp");
        refused(store("id", nullptr, nullptr, bad, nullptr), "ClientKeyIdentifier");
        refused(store("id", nullptr, nullptr, nullptr, bad), "PrivateKeyPassword");

        auto jwt = [&](const HsmObject &k, const char *header, const char *payload) {
            return Build([&](char **b, uint64_t *n) {
                return GetHsmJwtRequest(h_, &k, header, payload, nullptr, 0, nullptr, b, n);
            });
        };
        refused(jwt(key, bad, "cGF5bG9hZA"), "Header");
        refused(jwt(key, "aGVhZGVy", bad), "Payload");

        char *text = const_cast<char *>(bad);
        DadAraFilterHandle f{};
        f.KeyId = text;
        refused(Object(&f), "KeyId");
        f = DadAraFilterHandle{};
        f.KeyContext = text;
        refused(Object(&f), "KeyContext");
        // The first label is valid and the second is broken, which shows that a good start does
        // not let the rest of the list through.
        h_->label_filter = std::string("fine,") + bad;
        refused(Object(nullptr), "LabelFilter");
        // The filter stays on the handle between calls. Left in place it would put a second broken
        // value into the object bodies of the next round, and the member named in the error would
        // depend on the order of checks.
        h_->label_filter.clear();

        key.KeyContext = text;
        refused(Crypto(key, 1, 1), "KeyContext");
        refused(jwt(key, "aGVhZGVy", "cGF5bG9hZA"), "KeyContext");
        // With the context back to null, the KeyId set next is the only broken text in the key, so
        // the error has to name it.
        key.KeyContext = nullptr;
        key.KeyId = text;
        refused(Crypto(key, 1, 1), "KeyId");
        refused(jwt(key, "aGVhZGVy", "cGF5bG9hZA"), "KeyId");
    }
}

// Every byte below 0x20, DEL, the quote and the backslash in every text
// member of every body: the bodies pass the simulator's strict reader and
// give back exactly the text put in.
TEST_F(HsmRequest, ControlCharactersPassAStrictJsonReader)
{
    // The loop starts at 1 because a zero byte would end the C string. The angle brackets keep
    // control characters away from both ends, so trimming or cutting anywhere would show in the
    // comparison.
    std::string value = "<";
    for (int c = 1; c < 0x20; ++c)
        value += static_cast<char>(c);
    value += "\x7F\"\\%' \xE2\x82\xAC>";
    const char *v = value.c_str();
    HsmObject key{};
    key.Token = 1;
    key.KeyId = const_cast<char *>(v);
    key.KeyContext = const_cast<char *>(v);
    DadAraFilterHandle filter{};
    filter.KeyId = filter.KeyContext = const_cast<char *>(v);
    // A label filter's items lose their leading white space and end at a
    // comma; this one keeps everything else.
    h_->label_filter = "x" + value;

    struct Case {
        const char *name;
        Built body;
        std::vector<std::string> members;
    };
    std::vector<Case> cases;
    // Bodies are built while the list is filled, so the filter record, the key and the label
    // filter must be complete before this point.
    cases.push_back({"object", Object(&filter), {"KeyId", "KeyContext"}});
    cases.push_back({"store",
                     Build([&](char **b, uint64_t *n) {
                         return GetHsmStoreRequest(h_, v, v, nullptr, 0, nullptr, 0, v, v, v, b, n);
                     }),
                     {"KeyId", "KeyContext", "KeyCreationTimestamp", "ClientKeyIdentifier", "PrivateKeyPassword"}});
    cases.push_back({"crypto", Crypto(key, 1, 2), {"KeyId", "KeyContext"}});
    cases.push_back({"jwt",
                     Build([&](char **b, uint64_t *n) {
                         return GetHsmJwtRequest(h_, &key, v, v, nullptr, 0, nullptr, b, n);
                     }),
                     {"KeyId", "KeyContext", "Header", "Payload"}});

    testutil::TempDir dir;
    // With -c, Python's first argument after the script is the directory of the strict reader, and
    // the remaining ones are body files. Each result is printed with newlines escaped and in ASCII
    // only, so one body takes exactly one output line.
    std::vector<std::string> argv = {
        "/usr/bin/python3", "-c",
        "import json, sys\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "import strictjson\n"
        "for path in sys.argv[2:]:\n"
        "    with open(path, 'rb') as f:\n"
        "        print(json.dumps(strictjson.loads(f.read()), ensure_ascii=True))\n",
        std::string(ORVALT_SOURCE_DIR) + "/tests/sim"};
    // All bodies are written first and checked by a single run of Python. The files are passed in
    // the order of the cases, which the loop below relies on when it matches lines to cases.
    for (const Case &c : cases) {
        ASSERT_EQ(c.body.result, 1) << c.name;
        testutil::WriteFile(dir.file(c.name), c.body.text);
        argv.push_back(dir.file(c.name));
    }
    testutil::ProgramResult r = testutil::RunProgram(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    size_t start = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t end = r.out.find('\n', start);
        ASSERT_NE(end, std::string::npos) << r.out;
        Json parsed = Json::Parse(std::string_view(r.out).substr(start, end - start));
        // Moves past the newline, so the next case reads the next line. A script that printed too
        // few lines fails the search for a newline instead of comparing the wrong body.
        start = end + 1;
        for (const std::string &member : c.members)
            EXPECT_EQ(parsed[member].str(), value) << member;
        if (const Json *labels = parsed.find("LabelFilter")) {
            EXPECT_EQ((*labels)[0].str(), "x" + value);
        }
    }
}

TEST_F(HsmRequest, CryptoBody)
{
    const unsigned char data[] = {0, 1, 2}, sig[] = {9};
    char context[] = "prod";
    key_.KeyContext = context;
    Built b = Crypto(key_, 0x40, 1, nullptr, data, 3, sig, 1);
    ASSERT_EQ(b.result, 1);
    std::vector<std::string> names = MemberNames(b.json);
    // Guards the iterator arithmetic below: ClientInfo in front and six members at the end.
    // Whatever stands between them is left open here, and ProcessInformation looks at that piece.
    ASSERT_GE(names.size(), 7u);
    EXPECT_EQ(names.front(), "ClientInfo");
    EXPECT_EQ(std::vector<std::string>(names.end() - 6, names.end()),
              (std::vector<std::string>{"KeyId", "KeyContext", "Mechanism", "ClientMechanism", "Data", "VerifyData"}));
    // Mechanisms are written in decimal, so 0x40 arrives as 64. ClientMechanism is present because
    // its value, 1, differs from it.
    EXPECT_EQ(b.json["Mechanism"].number(), 64);
    EXPECT_EQ(b.json["ClientMechanism"].number(), 1);
    EXPECT_EQ(b.json["Data"].str(), "AAEC");
    EXPECT_EQ(b.json["VerifyData"].str(), "CQ==");
    EXPECT_FALSE(b.json.has("OperatingSystemName"));
    EXPECT_TRUE(b.text.ends_with(" }"));

    // The same mechanism twice sends no ClientMechanism; numbers are unsigned.
    b = Crypto(key_, UINT64_MAX, UINT64_MAX);
    ASSERT_EQ(b.result, 1);
    EXPECT_FALSE(b.json.has("ClientMechanism"));
    // The digits are looked up in the text because a double cannot hold this value exactly; a
    // parsed number would be rounded and could hide a wrong last digit.
    EXPECT_NE(b.text.find("\"Mechanism\": 18446744073709551615"), std::string::npos);
}

TEST_F(HsmRequest, KeysNotReadyAreRefused)
{
    // A key is usable with Token set and Pending clear. Pending is the stronger flag: with both
    // clear the message speaks of the upload, but once Pending is 1 it speaks of the creation,
    // whatever Token says.
    const struct {
        uint32_t token, pending;
        const char *message;  // null: built
    } cases[] = {
        {1, 0, nullptr},
        {0, 0, "The specified key has not been uploaded yet and can not be used"},
        {0, 1, "The specified key has not been created yet and can not be used"},
        {1, 1, "The specified key has not been created yet and can not be used"},
    };
    for (const auto &c : cases) {
        key_.Token = c.token;
        key_.Pending = c.pending;
        Built b = Crypto(key_, 1, 1);
        EXPECT_EQ(b.result, c.message ? 0 : 1);
        if (c.message) {
            EXPECT_EQ(Error(), DADARA_ERR_NOT_USABLE_YET);
            // The text is handed out through a pointer and has to be returned with
            // DadAraFreeErrorText after the comparison.
            char *text = nullptr;
            DadAraGetErrorText(h_, 0, nullptr, &text);
            EXPECT_STREQ(text, c.message);
            DadAraFreeErrorText(text);
        }
        // JWT signing does not look at either flag.
        EXPECT_EQ(Jwt(key_, nullptr).result, 1);
    }
}

TEST_F(HsmRequest, ParameterPieces)
{
    // Short inputs with distinct encodings, so swapped fields would show: a becomes AQID, b
    // becomes BA==, c becomes BQY= and d becomes Bw==.
    const unsigned char a[] = {1, 2, 3}, b[] = {4}, c[] = {5, 6}, d[] = {7};
    // Starts from a zeroed record, so a case sets only the part that belongs to its type. The type
    // name is kept as a pointer, which holds here because string literals are passed.
    auto param = [](const char *type) {
        DadAraMechanismParameter p{};
        p.ParameterType = type;
        return p;
    };
    DadAraMechanismParameter iv = param("IV");
    iv.Iv = {a, 3};
    DadAraMechanismParameter oaep1 = param("OAEP");
    oaep1.Oaep = {0x250, 2, 1, a, 3};
    DadAraMechanismParameter oaep0 = param("OAEP");
    // Source is 0 while the buffer still has three bytes. The expected SourceData is an empty
    // string, so the source value decides whether the bytes are sent, not the pointer or the
    // length.
    oaep0.Oaep = {0x250, 2, 0, a, 3};
    DadAraMechanismParameter pss = param("PKCSPSS");
    // The low half of 0x1FFFFFFFF is 0xFFFFFFFF, which is written as a signed number and so
    // appears as -1.
    pss.Pss = {0x250, 2, 0x1FFFFFFFFull};  // only the low 32 bits are sent
    DadAraMechanismParameter ecdh = param("ECDH1");
    ecdh.Ecdh1 = {1, nullptr, 0, b, 1};
    DadAraMechanismParameter mshash = param("MSHASHECDH");
    mshash.MsHashEcdh = {0x250, a, 3, nullptr, 0, c, 2};
    DadAraMechanismParameter mshmac = param("MSHMACECDH");
    // The prepend data has a valid pointer but a length of 0 and is expected as null, the same as
    // the null pointer used for the append data of the previous record.
    mshmac.MsHmacEcdh = {0x250, d, 1, a, 0, b, 1, c, 2};
    const struct {
        const DadAraMechanismParameter *p;
        const char *piece;  // null: refused with 35
        bool jwt;           // also accepted for JWT signing
    } cases[] = {
        {&iv, "\"Parameter\": { \"ParameterType\": \"IV\", \"IV\": \"AQID\" }", true},
        {&oaep1, "\"Parameter\": { \"ParameterType\": \"OAEP\", \"HashAlg\": 592, \"MGF\": 2, \"Source\": 1, "
                 "\"SourceData\": \"AQID\" }", true},
        {&oaep0, "\"Parameter\": { \"ParameterType\": \"OAEP\", \"HashAlg\": 592, \"MGF\": 2, \"Source\": 0, "
                 "\"SourceData\": \"\" }", true},
        {&pss, "\"Parameter\": { \"ParameterType\": \"PKCSPSS\", \"HashAlg\": 592, \"MGF\": 2, \"SaltLen\": -1 }", true},
        {&ecdh, "\"Parameter\": { \"ParameterType\": \"ECDH1\", \"KDF\": 1, \"SharedData\": null, "
                "\"PublicData\": \"BA==\" }", false},
        {&mshash, "\"Parameter\": { \"ParameterType\": \"MSHASHECDH\", \"HashAlg\": 592, \"PrependData\": \"AQID\", "
                  "\"AppendData\": null, \"PublicData\": \"BQY=\" }", false},
        {&mshmac, "\"Parameter\": { \"ParameterType\": \"MSHMACECDH\", \"HashAlg\": 592, \"HmacKeyData\": \"Bw==\", "
                  "\"PrependData\": null, \"AppendData\": \"BA==\", \"PublicData\": \"BQY=\" }", false},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.p->ParameterType);
        Built crypto = Crypto(key_, 1, 1, t.p);
        ASSERT_EQ(crypto.result, 1);
        // Matching the end of the body checks two things at once: the exact form of the piece and
        // its place as the last member.
        EXPECT_TRUE(crypto.text.ends_with(std::string(t.piece) + " }")) << crypto.text;
        // The same record goes to the JWT builder, which takes the first four cases and refuses
        // the three key agreement types with the error used for unknown types.
        Built jwt = Jwt(key_, t.p);
        EXPECT_EQ(jwt.result, t.jwt ? 1 : 0);
        if (t.jwt)
            EXPECT_TRUE(jwt.text.ends_with(std::string(t.piece) + " }")) << jwt.text;
        else
            EXPECT_EQ(Error(), DADARA_ERR_PARAMETER_TYPE);
    }
    // Type names must match exactly: another case, a trailing blank, an empty name and a mere
    // beginning of a known name are all refused.
    for (const char *type : {"iv", "OAEP ", "", "PKCS"}) {
        DadAraMechanismParameter p = param(type);
        EXPECT_EQ(Crypto(key_, 1, 1, &p).result, 0) << type;
        EXPECT_EQ(Error(), DADARA_ERR_PARAMETER_TYPE);
    }
}

TEST_F(HsmRequest, JwtBody)
{
    char context[] = "ctx";
    key_.KeyContext = context;
    Built b = Build([&](char **out, uint64_t *n) {
        const unsigned char v[] = {1};
        return GetHsmJwtRequest(h_, &key_, "aGVhZGVy", "cGF5bG9hZA", v, 1, nullptr, out, n);
    });
    ASSERT_EQ(b.result, 1);
    std::vector<std::string> names = MemberNames(b.json);
    // A JWT body carries Header and Payload where a crypto body has its mechanisms and Data.
    // VerifyData again comes last when no parameter follows.
    EXPECT_EQ(std::vector<std::string>(names.end() - 5, names.end()),
              (std::vector<std::string>{"KeyId", "KeyContext", "Header", "Payload", "VerifyData"}));
    EXPECT_FALSE(b.json.has("Mechanism"));
    EXPECT_EQ(b.json["Header"].str(), "aGVhZGVy");
    EXPECT_EQ(b.json["VerifyData"].str(), "AQ==");
}

// Templates are rebuilt on re-initialisation; without them nothing is built.
TEST_F(HsmRequest, TemplatesLiveWithTheHandle)
{
    // Clears the templates but leaves the handle itself alive, so the builders can still store
    // their error on it and TearDown can still shut it down.
    HsmApiShutdown(h_);
    EXPECT_TRUE(h_->crypto_request_template.empty());
    EXPECT_EQ(Object(nullptr).result, 0);
    EXPECT_EQ(Error(), DADARA_ERR_INIT);
    EXPECT_EQ(Crypto(key_, 1, 1).result, 0);
    EXPECT_EQ(Jwt(key_, nullptr).result, 0);
    Built store = Build([&](char **out, uint64_t *n) {
        // A KeyId is given so that the refusal comes from the absent template and not from the
        // check of the arguments.
        return GetHsmStoreRequest(h_, "id", nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, out, n);
    });
    EXPECT_EQ(store.result, 0);
    EXPECT_EQ(Error(), DADARA_ERR_INIT);

    // Rebuilds the templates on the same handle. The two builds that follow use the unchanged
    // key_, so nothing but the templates decides between refusal and success.
    EXPECT_EQ(DadAraReinitialize(h_), 1);
    EXPECT_EQ(Object(nullptr).result, 1);
    EXPECT_EQ(Crypto(key_, 1, 1).result, 1);
}

// The process piece of crypto bodies describes this test program.
TEST_F(HsmRequest, ProcessInformation)
{
    std::unique_ptr<ProcessInfo, decltype(&FreeProcessInfo)> info(GetProcessInfo(), FreeProcessInfo);
    ASSERT_NE(info, nullptr);
    char exe[4096];
    // readlink does not terminate its result. One byte of the buffer is held back so that the zero
    // can be written behind the longest possible answer.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    struct stat st;
    ASSERT_EQ(stat(exe, &st), 0);
    ASSERT_NE(info->ExecutablePath, nullptr);
    EXPECT_STREQ(info->ExecutablePath, exe);
    EXPECT_EQ(info->ExecutableSize, st.st_size);
    ASSERT_NE(info->ExecutableHash, nullptr);
    const std::string hash = Sha256Hex({"sha256sum"}, exe);
    EXPECT_EQ(Hex(info->ExecutableHash, 32), hash);

    Built b = Crypto(key_, 1, 1);
    ASSERT_EQ(b.result, 1);
    const Json &p = b.json["ProcessInfo"];
    EXPECT_EQ(p["Executable"].str(), exe);
    // The body carries the size as a signed 32-bit number, while the structure above is compared
    // with the full size. A file of 3221225472 bytes would be expected as -1073741824 in the body.
    EXPECT_EQ(p["ExecutableSize"].number(), static_cast<double>(static_cast<int32_t>(st.st_size)));
    // The external tool prints lower-case digits and the body uses upper-case ones, so the
    // expected value is converted before the comparison.
    std::string upper = hash;
    for (char &c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(p["ExecutableHash"].str(), upper);
    ASSERT_TRUE(p.has("CommandLine"));
    const std::vector<std::string> names = MemberNames(p);
    EXPECT_EQ(std::vector<std::string>(names.end() - 4, names.end()),
              (std::vector<std::string>{"Executable", "CommandLine", "ExecutableSize", "ExecutableHash"}));
}

// The command line of a process started with arguments of our choice, also
// with bytes that are not UTF-8 (they reach the body as U+FFFD). The probe
// builds its body before anything else reads its executable: the hash that
// the first body of a process computes is the file's.
TEST(ProcessInfoProbe, CommandLineAsGiven)
{
    // The expected hash and size are taken from the probe's file by this process, so the probe
    // itself has not touched its executable when it builds the body.
    const std::string probe = std::string(ORVALT_BINARY_DIR) + "/tests/procinfo-probe";
    std::string hash = Sha256Hex({"sha256sum"}, probe);
    for (char &c : hash)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    struct stat st;
    ASSERT_EQ(stat(probe.c_str(), &st), 0);
    // The first argument is the name the process is started under, not its path. Arguments are
    // joined by single spaces without quoting, so the empty argument between \"two words\" and
    // \"x\" shows up only as a second space.
    const struct {
        std::vector<std::string> argv;
        std::string command_line;
        std::string in_body;
    } cases[] = {
        {{"clientconfig", "sign", "-l"}, "clientconfig sign -l", "clientconfig sign -l"},
        {{"p", "two words", "", "x"}, "p two words  x", "p two words  x"},
        {{"p", "caf\xC3\xA9", "cut\xC3"}, "p caf\xC3\xA9 cut\xC3", "p caf\xC3\xA9 cut\xEF\xBF\xBD"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command_line);
        testutil::ProgramResult r = testutil::RunProgramAs(probe, c.argv);
        ASSERT_EQ(r.status, 0) << r.err;
        // The probe prints its command line on the first line and the body after it. The first
        // part keeps the raw bytes, and only the body has the cut character replaced.
        size_t eol = r.out.find('\n');
        ASSERT_NE(eol, std::string::npos);
        EXPECT_EQ(r.out.substr(0, eol), c.command_line);
        Json body = Json::Parse(r.out.substr(eol + 1));
        EXPECT_EQ(body["ProcessInfo"]["CommandLine"].str(), c.in_body);
        EXPECT_EQ(body["ProcessInfo"]["ExecutableHash"].str(), hash);
        EXPECT_EQ(body["ProcessInfo"]["ExecutableSize"].number(), static_cast<double>(st.st_size));
    }
}

// Handles on several threads building the first crypto bodies of the
// process at the same moment: the executable is hashed once, and every body
// carries the file's hash.
TEST(ProcessInfoThreads, FirstBodiesOnSeveralThreadsAgree)
{
    constexpr int kThreads = 4;
    std::vector<DadAraHandle *> handles(kThreads, nullptr);
    // The handles are created one after another before any thread starts, so only the building of
    // the bodies runs at the same time.
    for (DadAraHandle *&h : handles) {
        char *failure = nullptr;
        ASSERT_EQ(DadAraInitialize(&h, 0, "hsmreq", nullptr, &failure), 1) << (failure ? failure : "");
    }
    std::vector<std::string> bodies(kThreads);
    // Counts one arrival for each thread and releases them together once the last has arrived,
    // which brings the first builds as close to each other as possible.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference, which holds since the threads are joined before those variables
        // go away.
        threads.emplace_back([&, i] {
            HsmObject key{};
            char key_id[] = "key-1";
            key.KeyId = key_id;
            key.Token = 1;
            char *body = nullptr;
            uint64_t length = 0;
            start.arrive_and_wait();
            // Each thread writes only its own element of a vector that has its final size, so no
            // lock is needed. A refusal leaves the string empty, and the check after the join
            // reports it.
            if (GetHsmCryptoRequest(handles[i], &key, 1, 1, nullptr, 0, nullptr, 0, nullptr, &body, &length))
                bodies[i].assign(body, length);
            HsmApiFreeRequest(body);
        });
    }
    // Joining comes before the handles are shut down and before the bodies are read, because until
    // then a thread may still be using both.
    for (std::thread &t : threads)
        t.join();
    for (DadAraHandle *h : handles)
        DadAraShutdown(h);

    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    std::string hash = Sha256Hex({"sha256sum"}, exe);
    for (char &c : hash)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    for (const std::string &body : bodies) {
        ASSERT_FALSE(body.empty());
        // Key, mechanism and process are the same for all threads, so the bodies must agree byte
        // for byte and not just in the hash.
        EXPECT_EQ(body, bodies[0]);
        EXPECT_EQ(Json::Parse(body)["ProcessInfo"]["ExecutableHash"].str(), hash);
    }
}

TEST(Utf8, ReplaceInvalidAndValidity)
{
    // A cut character that began correctly is replaced as a whole, so E2 82 gives one U+FFFD.
    // Where the second byte cannot follow the first, each byte is replaced alone: two for C0 AF,
    // three for the surrogate and four for the value past the range.
    const struct {
        const char *in, *out;
    } cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a\xC3", "a\xEF\xBF\xBD"},                      // cut mid-character
        {"\xE2\x82", "\xEF\xBF\xBD"},                     // one replacement for the whole part
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
        {"\xFF" "x", "\xEF\xBF\xBDx"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Utf8ReplaceInvalid(c.in), c.out) << c.in;
        // Valid exactly when nothing needs replacing.
        EXPECT_EQ(Utf8IsValid(c.in), strcmp(c.in, c.out) == 0) << c.in;
    }
}

// The file hash against openssl over sizes around the old 1024-byte read
// size and across several read blocks, from the start and from the middle.
TEST(FileHash, AgreesWithOpenssl)
{
    testutil::TempDir dir;
    std::string content;
    uint32_t x = 12345;
    // Fills 3 MiB plus 7 bytes from a fixed start value, so each run hashes the same content. The
    // unsigned multiplication wraps by definition, and the odd 7 bytes make the last block a
    // partial one.
    for (size_t i = 0; i < (3u << 20) + 7; ++i) {
        x = x * 1103515245u + 12345u;
        content += static_cast<char>(x >> 24);
    }
    for (size_t size : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, content.size()}) {
        SCOPED_TRACE(size);
        const std::string path = dir.file("f" + std::to_string(size));
        testutil::WriteFile(path, content.substr(0, size));
        DadAraError *e = nullptr;
        unsigned char *hash = DadAraGetFileHash(path.c_str(), &e);
        ASSERT_NE(hash, nullptr) << (e && e->message ? e->message : "");
        EXPECT_EQ(e, nullptr);
        // The -r option makes openssl print the digest first, as sha256sum does, which Sha256Hex
        // depends on.
        std::string expected = Sha256Hex({"openssl", "dgst", "-sha256", "-r"}, path);
        EXPECT_EQ(Hex(hash, 32), expected);
        DadAraFreeResult(hash);

        // From the middle: what lies after the position, the file left open.
        FILE *f = fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        // Half the size rounds down: 1025 gives position 512 and a tail of 513 bytes. Sizes 0 and
        // 1 start at position 0, so there the tail is the whole file.
        ASSERT_EQ(fseek(f, static_cast<long>(size / 2), SEEK_SET), 0);
        hash = DadAraGetFPHash(f, &e);
        ASSERT_NE(hash, nullptr);
        // The same file is overwritten in every round with the bytes that the position left to
        // read, which gives openssl the same input as the hash function.
        const std::string tail = dir.file("tail");
        testutil::WriteFile(tail, content.substr(size / 2, size - size / 2));
        EXPECT_EQ(Hex(hash, 32), Sha256Hex({"openssl", "dgst", "-sha256", "-r"}, tail));
        DadAraFreeResult(hash);
        EXPECT_EQ(fclose(f), 0);
    }
}

TEST(FileHash, Failures)
{
    testutil::TempDir dir;
    const struct {
        std::string path;  // empty: a null file
        uint32_t code;
        const char *message;
    } cases[] = {
        {dir.file("missing"), DADARA_ERR_FILE_MISSING, "Could not open the file"},
        {"", DADARA_ERR_FILE_MISSING, "Could not open the file"},
        {dir.path(), DADARA_ERR_FILE_READ, "Could not read file data"},  // a directory opens, but reads fail
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        DadAraError *e = nullptr;
        // An empty path stands for the stream variant with a null stream, since a path alone
        // cannot express that case.
        unsigned char *hash = c.path.empty() ? DadAraGetFPHash(nullptr, &e) : DadAraGetFileHash(c.path.c_str(), &e);
        EXPECT_EQ(hash, nullptr);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->code, c.code);
        EXPECT_STREQ(e->message, c.message);
        // The context names DadAraGetFileHash even when the failure came through DadAraGetFPHash.
        EXPECT_STREQ(e->context, "DadAraGetFileHash");
        DadAraFreeError(e);
        // The error is optional.
        EXPECT_EQ(c.path.empty() ? DadAraGetFPHash(nullptr, nullptr) : DadAraGetFileHash(c.path.c_str(), nullptr),
                  nullptr);
    }
}

}  // namespace hsmapi_request_test
