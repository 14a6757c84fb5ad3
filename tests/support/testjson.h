// A small JSON reader for tests: the simulator's request log, the JSON
// bodies the client sends, and the test vectors. Not for production input.
// The benchmarks link it too, so it must not use GoogleTest.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testutil {

class Json {
public:
    enum class Type { Null, Bool, Number, String, Array, Object };

    // Parses a whole JSON text; throws std::runtime_error with the offset
    // of the fault. Nesting deeper than 64 levels is refused.
    static Json Parse(std::string_view text);

    Type type() const { return type_; }
    bool is_null() const { return type_ == Type::Null; }
    bool is_string() const { return type_ == Type::String; }
    bool is_object() const { return type_ == Type::Object; }
    bool is_array() const { return type_ == Type::Array; }

    // Typed access; each throws std::runtime_error on a type mismatch.
    bool boolean() const;
    double number() const;
    const std::string &str() const;
    const std::vector<Json> &array() const;
    const std::vector<std::pair<std::string, Json>> &members() const;  // in document order

    // Object member by name (the first of that name), or null when absent.
    const Json *find(std::string_view key) const;
    bool has(std::string_view key) const { return find(key) != nullptr; }
    // Member or element; throws when absent.
    const Json &operator[](std::string_view key) const;
    const Json &operator[](size_t index) const;

private:
    friend class JsonParser;
    Type type_ = Type::Null;
    bool bool_ = false;
    double number_ = 0;
    std::string string_;
    std::vector<Json> array_;
    std::vector<std::pair<std::string, Json>> members_;
};

}  // namespace testutil
