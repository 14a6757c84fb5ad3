#include "jsonutil.h"
#include "sysutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace jsonutil_test {

// Unescapes into a heap block of exactly length + 1 bytes, as callers size it.
struct Unescaped {
    long result;
    std::string bytes;
};

Unescaped Unescape(const std::string &token)
{
    MallocPtr<char> out(static_cast<char *>(malloc(token.size() + 1)));
    long n = JsonUnescapeA(token.data(), token.size(), out.get());
    if (n < 0)
        return {n, {}};
    EXPECT_EQ(out.get()[n], '\0');
    return {n, std::string(out.get(), static_cast<size_t>(n))};
}

TEST(Json, Unescape)
{
    const struct {
        const char *token;
        const char *bytes;  // null: refused
    } cases[] = {
        {"plain", "plain"},
        {"\\\"\\/\\\\", "\"/\\"},
        {"\\b\\f\\n\\r\\t", "\b\f\n\r\t"},
        {"\\u0041BC", "ABC"},
        {"\\u00e9", "\xC3\xA9"},                // UTF-8, not the single byte 0xE9
        {"\\u00E9", "\xC3\xA9"},
        {"\\u20ac", "\xE2\x82\xAC"},
        {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},  // a surrogate pair joined
        {"x\\u12", "xu12"},                     // fewer than four characters left
        {"\\u004", "u004"},
        {"\\q\\'", "q'"},                       // any other escaped byte stands for itself
        {"abc\\", "abc\\"},                     // a final backslash is copied
        {"\xC3\xA9", "\xC3\xA9"},
        {"", ""},
        {"\\u0000", nullptr},
        {"\\ud83d", nullptr},                   // lone high surrogate
        {"\\ud83dabcdef", nullptr},
        {"\\ud83d\\u0041", nullptr},
        {"\\ude00", nullptr},                   // lone low surrogate
        {"\\uzzzz", nullptr},                   // no digits read: value 0
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.token);
        Unescaped u = Unescape(c.token);
        if (!c.bytes) {
            EXPECT_EQ(u.result, -1);
            continue;
        }
        EXPECT_EQ(u.bytes, c.bytes);
        EXPECT_LE(static_cast<size_t>(u.result), strlen(c.token));
    }
}

TEST(Json, UnescapeStopsAtTokenLength)
{
    // The token is the first 6 bytes of a longer text: the escape after it is not read.
    const char text[] = "ab\\u00\\u0041";
    char out[16];
    EXPECT_EQ(JsonUnescapeA(text, 6, out), 5);
    EXPECT_STREQ(out, "abu00");
    EXPECT_EQ(JsonUnescapeA(nullptr, 0, out), 0);
    EXPECT_EQ(JsonUnescapeA(nullptr, 3, out), -1);
    EXPECT_EQ(JsonUnescapeA(text, 3, nullptr), -1);
}

TEST(Json, Escape)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"it's 100%", "it\\u0027s 100\\u0025"},
        {"a\nb\r\"c\\", "a\\nb\\r\\\"c\\\\"},
        {"\t\b\f", "\\t\\b\\f"},
        {"\x01\x1f\x1b", "\\u0001\\u001f\\u001b"},
        {"/\x7f\xC3\xA9", "/\x7f\xC3\xA9"},
        {"", ""},
    };
    for (const auto &c : cases) {
        char *out = JsonEscapeString(c.in);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.out);
        free(out);
    }
    EXPECT_EQ(JsonEscapeString(nullptr), nullptr);
}

// Every byte but the terminator survives escaping and unescaping, and the
// escaped text is one valid JSON string with no raw control character.
TEST(Json, EscapeRoundTripIsValidJson)
{
    std::string all;
    for (int c = 1; c < 256; ++c)
        all += static_cast<char>(c);
    char *escaped = JsonEscapeString(all.c_str());
    ASSERT_NE(escaped, nullptr);
    for (const char *p = escaped; *p; ++p)
        ASSERT_GE(static_cast<unsigned char>(*p), 0x20) << "raw control byte in escaped text";

    std::string doc = std::string("[\"") + escaped + "\"]";
    jsmn_parser parser;
    jsmn_init(&parser);
    jsmntok_t tokens[4];
    ASSERT_EQ(jsmn_parse(&parser, doc.c_str(), doc.size(), tokens, 4), 2);
    EXPECT_EQ(tokens[1].type, JSMN_STRING);
    EXPECT_EQ(static_cast<size_t>(tokens[1].end - tokens[1].start), strlen(escaped));

    Unescaped u = Unescape(escaped);
    EXPECT_EQ(u.bytes, all);
    free(escaped);
}

TEST(Json, TokenHelpers)
{
    std::string doc = R"({"Success":true,"Error":"a\"b"})";
    jsmn_parser parser;
    jsmn_init(&parser);
    jsmntok_t t[8];
    ASSERT_EQ(jsmn_parse(&parser, doc.c_str(), doc.size(), t, 8), 5);
    EXPECT_EQ(JsmnTokenStringEqual(doc.c_str(), &t[1], "Success"), 1);
    EXPECT_EQ(JsmnTokenStringEqual(doc.c_str(), &t[1], "Succes"), 0);
    EXPECT_EQ(JsmnTokenStringEqual(doc.c_str(), &t[1], "Successful"), 0);
    EXPECT_EQ(JsmnTokenStringEqual(doc.c_str(), &t[2], "true"), 1);
    EXPECT_EQ(JsmnTokenStringEqual(doc.c_str(), &t[1], nullptr), 0);

    std::vector<char> json(doc.begin(), doc.end());
    json.push_back('\0');
    char *error = JsmnTokenToString(json.data(), &t[4]);
    EXPECT_STREQ(error, "a\\\"b");
    EXPECT_EQ(json[static_cast<size_t>(t[4].end)], '\0');

    jsmntok_t bad = {JSMN_STRING, 5, 2, 0};
    EXPECT_EQ(JsmnTokenToString(json.data(), &bad), nullptr);
    EXPECT_EQ(JsmnTokenStringEqual(doc.c_str(), &bad, ""), 0);
}

}  // namespace jsonutil_test
