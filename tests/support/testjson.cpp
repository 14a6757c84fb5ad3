/*
 * Parses JSON text by recursive descent and gives checked access to the resulting values.
 * Json::Parse hands the text to a JsonParser, whose single position pos_ moves forward as
 * ParseValue calls itself for nested values and ParseString or ParseNumber for the leaves. Bad
 * input throws std::runtime_error with the offset reached. The accessors throw as well when a
 * value has another type, so a test that expects the wrong shape stops with a message; only find()
 * reports an absent member without throwing.
 */
#include "testjson.h"

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace testutil {

// Serves one text and one ParseDocument() call, since pos_ is not reset. The text is viewed, not
// copied, and must outlive the parser; the values built from it own their strings.
class JsonParser {
public:
    explicit JsonParser(std::string_view text) : text_(text) {}

    // White space may surround the value, but anything else after it is an error, so "1 2" fails.
    Json ParseDocument()
    {
        Json value = ParseValue(0);
        SkipSpace();
        if (pos_ != text_.size())
            Fail("trailing characters");
        return value;
    }

private:
    // Bounds the recursion, so deeply nested input throws instead of using up the stack. The
    // outermost value has depth 0: 65 arrays inside one another pass, a 66th fails.
    static constexpr int kMaxDepth = 64;

    [[noreturn]] void Fail(const char *what) const
    {
        throw std::runtime_error(std::string("JSON: ") + what + " at offset " + std::to_string(pos_));
    }

    void SkipSpace()
    {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                                       text_[pos_] == '\r'))
            ++pos_;
    }

    // Moves pos_ only on a match. Near the end of the text substr() gives a shorter piece, which
    // simply does not match.
    bool Consume(std::string_view word)
    {
        if (text_.substr(pos_, word.size()) != word)
            return false;
        pos_ += word.size();
        return true;
    }

    // Skips white space but leaves the character itself unread, so callers step over it with
    // ++pos_. The end of the text is an error here, which spares them that check.
    char Peek()
    {
        SkipSpace();
        if (pos_ >= text_.size())
            Fail("unexpected end");
        return text_[pos_];
    }

    // Leaves pos_ just after the value. The first character selects the type; whatever matches
    // nothing else goes to ParseNumber, which rejects it with "value expected".
    Json ParseValue(int depth)
    {
        if (depth > kMaxDepth)
            Fail("nesting too deep");
        Json v;
        char c = Peek();
        if (c == '{') {
            v.type_ = Json::Type::Object;
            ++pos_;
            // The empty object is handled before the loop, so inside it a name is required after
            // every comma and {"a":1,} fails.
            if (Peek() == '}') {
                ++pos_;
                return v;
            }
            for (;;) {
                if (Peek() != '"')
                    Fail("member name expected");
                std::string key = ParseString();
                if (Peek() != ':')
                    Fail("':' expected");
                ++pos_;
                // Members keep their order and duplicates are not merged; find() returns the
                // first, so {"a":1,"a":2} reads as 1.
                v.members_.emplace_back(std::move(key), ParseValue(depth + 1));
                c = Peek();
                ++pos_;
                if (c == '}')
                    return v;
                if (c != ',')
                    Fail("',' or '}' expected");
            }
        }
        if (c == '[') {
            v.type_ = Json::Type::Array;
            ++pos_;
            // As with objects, only an empty array may close at once: in [1,] the ']' after the
            // comma is parsed as a value and fails.
            if (Peek() == ']') {
                ++pos_;
                return v;
            }
            for (;;) {
                v.array_.push_back(ParseValue(depth + 1));
                c = Peek();
                ++pos_;
                if (c == ']')
                    return v;
                if (c != ',')
                    Fail("',' or ']' expected");
            }
        }
        if (c == '"') {
            v.type_ = Json::Type::String;
            v.string_ = ParseString();
            return v;
        }
        if (Consume("true")) {
            v.type_ = Json::Type::Bool;
            v.bool_ = true;
            return v;
        }
        if (Consume("false")) {
            v.type_ = Json::Type::Bool;
            return v;
        }
        if (Consume("null"))
            return v;
        return ParseNumber();
    }

    // Takes the longest run of characters that can occur in a number and lets strtod judge it,
    // which must use all of it: "1.5e3" gives 1500, while "1-2" is taken whole and fails because
    // strtod stops at the '-'.
    Json ParseNumber()
    {
        size_t start = pos_;
        if (pos_ < text_.size() && text_[pos_] == '-')
            ++pos_;
        while (pos_ < text_.size() && (isdigit(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '.' ||
                                       text_[pos_] == 'e' || text_[pos_] == 'E' || text_[pos_] == '+' ||
                                       text_[pos_] == '-'))
            ++pos_;
        // strtod needs a terminated string, which a view into the text does not provide.
        std::string digits(text_.substr(start, pos_ - start));
        char *end = nullptr;
        Json v;
        v.type_ = Json::Type::Number;
        v.number_ = digits.empty() ? 0 : strtod(digits.c_str(), &end);
        if (digits.empty() || end != digits.c_str() + digits.size()) {
            // Goes back so that the reported offset is where the value starts.
            pos_ = start;
            Fail("value expected");
        }
        return v;
    }

    // Reads exactly four hexadecimal digits in either case, four bits each, and leaves pos_ after
    // them.
    unsigned Hex4()
    {
        if (pos_ + 4 > text_.size())
            Fail("short \\u escape");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            char h = text_[pos_++];
            v <<= 4;
            if (h >= '0' && h <= '9')
                v |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f')
                v |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                v |= static_cast<unsigned>(h - 'A' + 10);
            else
                Fail("bad \\u escape");
        }
        return v;
    }

    // Writes one code point in one to four bytes, the lead byte telling the length and each
    // further byte carrying six bits. 0x20AC takes three: E2 82 AC.
    static void AppendUtf8(std::string &out, unsigned cp)
    {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Expects pos_ on the opening quote and leaves it after the closing one. Bytes from 0x20 up
    // are copied as they are, so UTF-8 passes through.
    std::string ParseString()
    {
        ++pos_;  // opening quote
        std::string out;
        for (;;) {
            if (pos_ >= text_.size())
                Fail("unterminated string");
            char c = text_[pos_++];
            if (c == '"')
                return out;
            // Where char is signed, UTF-8 bytes from 0x80 up are negative; without the cast they
            // would be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20)
                Fail("control character in string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size())
                Fail("unterminated escape");
            switch (char e = text_[pos_++]) {
            case '"': case '\\': case '/': out += e; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned cp = Hex4();
                // Code points above 0xFFFF come as two escapes of ten bits each. For D83D and DE00
                // the sum is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                if (cp >= 0xD800 && cp < 0xDC00 && Consume("\\u")) {
                    unsigned low = Hex4();
                    if (low < 0xDC00 || low >= 0xE000)
                        Fail("bad surrogate pair");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                AppendUtf8(out, cp);
                break;
            }
            default:
                Fail("bad escape");
            }
        }
    }

    std::string_view text_;
    size_t pos_ = 0;
};

Json Json::Parse(std::string_view text) { return JsonParser(text).ParseDocument(); }

static void Expect(bool ok, const char *what)
{
    if (!ok)
        throw std::runtime_error(std::string("JSON value is not ") + what);
}

bool Json::boolean() const
{
    Expect(type_ == Type::Bool, "a boolean");
    return bool_;
}

double Json::number() const
{
    Expect(type_ == Type::Number, "a number");
    return number_;
}

// Returns a reference into this value, as array() and members() do, so the Json must outlive its
// use.
const std::string &Json::str() const
{
    Expect(type_ == Type::String, "a string");
    return string_;
}

const std::vector<Json> &Json::array() const
{
    Expect(type_ == Type::Array, "an array");
    return array_;
}

const std::vector<std::pair<std::string, Json>> &Json::members() const
{
    Expect(type_ == Type::Object, "an object");
    return members_;
}

// Searches in order through members(), so calling it on something other than an object throws;
// null means only that the name is absent. The pointer refers into this object.
const Json *Json::find(std::string_view key) const
{
    for (const auto &[name, value] : members())
        if (name == key)
            return &value;
    return nullptr;
}

const Json &Json::operator[](std::string_view key) const
{
    const Json *v = find(key);
    if (!v)
        throw std::runtime_error("JSON object has no member \"" + std::string(key) + "\"");
    return *v;
}

// The type is checked by array() and the range here, so an index equal to the size throws.
const Json &Json::operator[](size_t index) const
{
    const auto &a = array();
    if (index >= a.size())
        throw std::runtime_error("JSON array index out of range");
    return a[index];
}

}  // namespace testutil
