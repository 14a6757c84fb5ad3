// Feeds outside input to the decoders of server replies and file contents:
// JSON string escapes, Base64, Base64url, hex and URL encoding. Each gets a
// heap copy of exactly the input's size, so a read past it is caught; the
// encoders' round trips must give the input back.
#include "encoding.h"
#include "jsonutil.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

struct Free {
    void operator()(void *p) const { free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

void FuzzJson(const uint8_t *data, size_t size)
{
    std::vector<char> token(data, data + size);
    std::vector<char> out(size + 1);
    long n = JsonUnescapeA(token.data(), token.size(), out.data());
    Check(n == -1 || (n >= 0 && static_cast<size_t>(n) <= size && out[static_cast<size_t>(n)] == '\0'));

    // Escaping and unescaping give back the text up to its first zero byte.
    // An empty vector's data() may be null, which strnlen and memcmp must never get.
    std::string text(token.data(), size ? strnlen(token.data(), size) : 0);
    Owned<char> escaped(JsonEscapeString(text.c_str()));
    Check(escaped != nullptr);
    size_t len = strlen(escaped.get());
    std::vector<char> back(len + 1);
    n = JsonUnescapeA(escaped.get(), len, back.data());
    Check(n >= 0 && std::string(back.data(), static_cast<size_t>(n)) == text);
}

void FuzzBase64(const uint8_t *data, size_t size)
{
    std::vector<char> text(data, data + size);
    size_t remainder = 0;
    size_t n = DecodeBase64(text.data(), text.size(), &remainder);
    Check(n <= size / 4 * 3 && remainder < 4);

    Owned<char> encoded(EncodeBase64(data, size));
    Check(encoded != nullptr);
    std::vector<char> again(encoded.get(), encoded.get() + strlen(encoded.get()));
    n = DecodeBase64(again.data(), again.size(), &remainder);
    Check(remainder == 0 && n == size && (size == 0 || memcmp(again.data(), data, size) == 0));
}

void FuzzBase64Url(const uint8_t *data, size_t size)
{
    std::vector<char> text(data, data + size);
    unsigned char *bytes = nullptr;
    size_t n = 0;
    if (Base64URLDecode(text.data(), text.size(), &bytes, &n)) {
        Check(bytes != nullptr && n <= size / 4 * 3 + 2);
        free(bytes);
    } else {
        Check(bytes == nullptr && n == 0);
    }
    if (size == 0)
        return;
    Owned<char> encoded(Base64URLEncode(data, size));
    Check(encoded != nullptr);
    Check(Base64URLDecode(encoded.get(), strlen(encoded.get()), &bytes, &n) == 1);
    Check(n == size && memcmp(bytes, data, size) == 0);
    free(bytes);
}

void FuzzHex(const uint8_t *data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    unsigned char *bytes = nullptr;
    size_t n = 0;
    if (Hex2Bin(text.data(), &bytes, &n)) {
        Check(n == (strlen(text.data()) + 1) / 2 && bytes[n] == 0);
        free(bytes);
    }
}

void FuzzUrl(const uint8_t *data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    size_t len = strlen(text.data());
    Check(UrlDecode(text.data()) <= len);

    std::string plain(reinterpret_cast<const char *>(data),
                      size ? strnlen(reinterpret_cast<const char *>(data), size) : 0);
    char *encoded = nullptr;
    Check(UrlEncode(plain.c_str(), &encoded) > 0);
    size_t n = UrlDecode(encoded);
    Check(std::string(encoded, n) == plain);
    free(encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzJson(data, size);
    FuzzBase64(data, size);
    FuzzBase64Url(data, size);
    FuzzHex(data, size);
    FuzzUrl(data, size);
    return 0;
}
