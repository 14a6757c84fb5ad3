// Wiping of memory that held a secret (passwords, tokens, API keys, keys).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

inline void SecureWipe(void *p, size_t n)
{
    if (p && n)
        explicit_bzero(p, n);
}

// Frees a malloc'd zero-terminated secret after wiping it.
inline void SecureFreeText(char *text)
{
    if (text) {
        SecureWipe(text, strlen(text));
        free(text);
    }
}

// Allocator that wipes every block before handing it back, so buffers left
// behind by growth are clean too.
template <class T>
struct ZeroingAllocator {
    using value_type = T;
    ZeroingAllocator() noexcept = default;
    template <class U>
    ZeroingAllocator(const ZeroingAllocator<U> &) noexcept {}
    T *allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T *p, size_t n) noexcept
    {
        SecureWipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const ZeroingAllocator<U> &) const noexcept { return true; }
};

using SecretBytes = std::vector<unsigned char, ZeroingAllocator<unsigned char>>;

// A text that holds a secret. The heap buffer is wiped by the allocator; the
// in-object buffer of short texts is wiped by the destructor and by clear().
class SecretString {
public:
    using string_type = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;

    SecretString() = default;
    SecretString(std::string_view s) : s_(s.data(), s.size()) {}
    SecretString(const SecretString &) = default;
    SecretString &operator=(const SecretString &o)
    {
        if (this != &o) {
            clear();
            s_ = o.s_;
        }
        return *this;
    }
    SecretString &operator=(std::string_view s)
    {
        clear();
        s_.assign(s.data(), s.size());
        return *this;
    }
    ~SecretString() { wipe(); }

    void clear()
    {
        wipe();
        s_.clear();
    }
    bool empty() const { return s_.empty(); }
    size_t size() const { return s_.size(); }
    const char *c_str() const { return s_.c_str(); }
    const char *data() const { return s_.data(); }
    std::string_view view() const { return {s_.data(), s_.size()}; }
    string_type &str() { return s_; }
    const string_type &str() const { return s_; }

private:
    void wipe() { SecureWipe(s_.data(), s_.capacity()); }
    string_type s_;
};
