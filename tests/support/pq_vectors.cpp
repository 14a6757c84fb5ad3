#include "pq_vectors.h"

#include "testutil.h"

#define JSMN_STATIC
#include <jsmn.h>

#include <stdexcept>

namespace testutil {

namespace {

std::vector<uint8_t> FromHex(const std::string &hex)
{
    auto nibble = [&](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        throw std::runtime_error("bad hex digit in test vector");
    };
    if (hex.size() % 2)
        throw std::runtime_error("odd-length hex in test vector");
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = uint8_t(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    return out;
}

}  // namespace

std::vector<PqVector> LoadPqVectors(const std::string &path)
{
    const std::string text = ReadFile(path);
    jsmn_parser parser;
    jsmn_init(&parser);
    int count = jsmn_parse(&parser, text.data(), text.size(), nullptr, 0);
    if (count <= 0)
        throw std::runtime_error("cannot parse " + path);
    std::vector<jsmntok_t> tokens(static_cast<size_t>(count));
    jsmn_init(&parser);
    if (jsmn_parse(&parser, text.data(), text.size(), tokens.data(), unsigned(count)) != count ||
        tokens[0].type != JSMN_ARRAY)
        throw std::runtime_error("cannot parse " + path);

    auto str = [&](const jsmntok_t &t) { return text.substr(size_t(t.start), size_t(t.end - t.start)); };
    std::vector<PqVector> out;
    int i = 1;
    for (int obj = 0; obj < tokens[0].size; ++obj) {
        if (i >= count || tokens[size_t(i)].type != JSMN_OBJECT)
            throw std::runtime_error("test vector is not an object in " + path);
        int members = tokens[size_t(i)].size;
        ++i;
        PqVector v;
        for (int m = 0; m < members; ++m, i += 2) {
            if (i + 1 >= count)
                throw std::runtime_error("truncated test vector in " + path);
            const std::string key = str(tokens[size_t(i)]);
            const std::string value = str(tokens[size_t(i) + 1]);
            if (tokens[size_t(i) + 1].size != 0)
                throw std::runtime_error("nested value in test vector in " + path);
            if (key == "parameter_set")
                v.parameter_set = std::stoi(value);
            else if (key == "algorithm")
                v.algorithm = value;
            else if (key == "public_key")
                v.public_key = FromHex(value);
            else if (key == "message")
                v.message = FromHex(value);
            else if (key == "signature")
                v.signature = FromHex(value);
        }
        out.push_back(std::move(v));
    }
    return out;
}

const std::vector<PqVector> &PqVerifyVectors()
{
    static const std::vector<PqVector> vectors = LoadPqVectors(std::string(ORVALT_TESTDATA_DIR) + "/pq-verify.json");
    return vectors;
}

}  // namespace testutil
