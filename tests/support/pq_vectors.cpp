#include "pq_vectors.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testutil {

namespace {

// Just enough JSON for an array of flat objects whose members are strings
// (without escapes) or integers.
class Parser {
public:
    explicit Parser(std::string text) : s_(std::move(text)) {}

    std::vector<PqVector> Parse()
    {
        std::vector<PqVector> out;
        Expect('[');
        if (Peek() == ']') {
            ++pos_;
            return out;
        }
        for (;;) {
            out.push_back(ParseObject());
            char c = Next();
            if (c == ']')
                break;
            if (c != ',')
                Fail("',' or ']' expected");
        }
        if (Peek() != '\0')
            Fail("trailing data");
        return out;
    }

private:
    PqVector ParseObject()
    {
        PqVector v;
        Expect('{');
        if (Peek() == '}') {
            ++pos_;
            return v;
        }
        for (;;) {
            std::string key = ParseString();
            Expect(':');
            if (Peek() == '"') {
                std::string value = ParseString();
                if (key == "algorithm")
                    v.algorithm = value;
                else if (key == "public_key")
                    v.public_key = Hex(value);
                else if (key == "message")
                    v.message = Hex(value);
                else if (key == "signature")
                    v.signature = Hex(value);
            } else {
                long n = ParseInteger();
                if (key == "parameter_set")
                    v.parameter_set = static_cast<int>(n);
            }
            char c = Next();
            if (c == '}')
                break;
            if (c != ',')
                Fail("',' or '}' expected");
        }
        return v;
    }

    std::string ParseString()
    {
        Expect('"');
        size_t end = s_.find('"', pos_);
        if (end == std::string::npos)
            Fail("unterminated string");
        std::string v = s_.substr(pos_, end - pos_);
        if (v.find('\\') != std::string::npos)
            Fail("escapes are not supported");
        pos_ = end + 1;
        return v;
    }

    long ParseInteger()
    {
        SkipSpace();
        size_t start = pos_;
        if (pos_ < s_.size() && s_[pos_] == '-')
            ++pos_;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9')
            ++pos_;
        if (pos_ == start || (pos_ == start + 1 && s_[start] == '-'))
            Fail("value expected");
        return std::stol(s_.substr(start, pos_ - start));
    }

    std::vector<uint8_t> Hex(const std::string &h)
    {
        if (h.size() % 2)
            Fail("odd hex length");
        std::vector<uint8_t> out(h.size() / 2);
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<uint8_t>(Nibble(h[2 * i]) << 4 | Nibble(h[2 * i + 1]));
        return out;
    }

    int Nibble(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        Fail("bad hex digit");
    }

    void SkipSpace()
    {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t'))
            ++pos_;
    }
    char Peek()
    {
        SkipSpace();
        return pos_ < s_.size() ? s_[pos_] : '\0';
    }
    char Next()
    {
        char c = Peek();
        if (c == '\0')
            Fail("unexpected end");
        ++pos_;
        return c;
    }
    void Expect(char c)
    {
        if (Next() != c)
            Fail(std::string("'") + c + "' expected");
    }
    [[noreturn]] void Fail(const std::string &what)
    {
        throw std::runtime_error("pq vectors: " + what + " at offset " + std::to_string(pos_));
    }

    std::string s_;
    size_t pos_ = 0;
};

}  // namespace

std::string PqVectorsPath()
{
#ifdef ORVALT_TESTDATA_DIR
    return std::string(ORVALT_TESTDATA_DIR) + "/pq-verify.json";
#else
    return "tests/data/pq-verify.json";
#endif
}

std::vector<PqVector> LoadPqVectors(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return Parser(ss.str()).Parse();
}

const PqVector &FindPqVector(const std::vector<PqVector> &vectors, const std::string &algorithm)
{
    for (const auto &v : vectors)
        if (v.algorithm == algorithm)
            return v;
    throw std::runtime_error("no vector for " + algorithm);
}

const std::vector<PqVector> &PqVerifyVectors()
{
    static const std::vector<PqVector> vectors = LoadPqVectors();
    return vectors;
}

}  // namespace testutil
