// A generic JSON value. Objects are maps ordered by key in ascending byte
// order (a repeated key keeps its last value); integers that fit in 64 bits
// stay integers, every other number is a double.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorlin::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;

class Value {
public:
    using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double,
                                 std::string, Array, Object>;

    Value() : data_(nullptr) {}
    Value(std::nullptr_t) : data_(nullptr) {}
    Value(bool b) : data_(b) {}
    Value(std::int64_t i) : data_(i) {}
    Value(std::uint64_t u) : data_(u) {}
    Value(int i) : data_(static_cast<std::int64_t>(i)) {}
    Value(double d) : data_(d) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(Array a) : data_(std::move(a)) {}
    Value(Object o) : data_(std::move(o)) {}

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(data_); }
    bool is_bool() const { return std::holds_alternative<bool>(data_); }
    bool is_number() const {
        return std::holds_alternative<std::int64_t>(data_) ||
               std::holds_alternative<std::uint64_t>(data_) || std::holds_alternative<double>(data_);
    }
    bool is_string() const { return std::holds_alternative<std::string>(data_); }
    bool is_array() const { return std::holds_alternative<Array>(data_); }
    bool is_object() const { return std::holds_alternative<Object>(data_); }

    // The number as a double (integers converted); none for other kinds.
    std::optional<double> as_double() const {
        if (auto p = std::get_if<double>(&data_)) return *p;
        if (auto p = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*p);
        if (auto p = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*p);
        return std::nullopt;
    }

    const Storage& storage() const { return data_; }
    Storage& storage() { return data_; }

    template <class T> const T* get_if() const { return std::get_if<T>(&data_); }
    template <class T> T* get_if() { return std::get_if<T>(&data_); }

    friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

private:
    Storage data_;
};

}  // namespace quorlin::json
