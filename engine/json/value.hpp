// A generic JSON value. Objects are maps ordered by key in ascending byte
// order (a repeated key keeps its last value); integers that fit in 64 bits
// stay integers, every other number is a double.
//
// A value is immutable once built and small (24 bytes): texts, arrays and
// objects sit behind shared pointers, so copying a value shares its contents
// instead of duplicating them. Copies of a scenario therefore cost nothing
// in proportion to the size of its values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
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
                                 std::shared_ptr<const std::string>, std::shared_ptr<const Array>,
                                 std::shared_ptr<const Object>>;

    Value() : data_(nullptr) {}
    Value(std::nullptr_t) : data_(nullptr) {}
    Value(bool b) : data_(b) {}
    Value(std::int64_t i) : data_(i) {}
    Value(std::uint64_t u) : data_(u) {}
    Value(int i) : data_(static_cast<std::int64_t>(i)) {}
    Value(double d) : data_(d) {}
    Value(std::string s) : data_(std::make_shared<const std::string>(std::move(s))) {}
    Value(const char* s) : data_(std::make_shared<const std::string>(s)) {}
    Value(Array a) : data_(std::make_shared<const Array>(std::move(a))) {}
    Value(Object o) : data_(std::make_shared<const Object>(std::move(o))) {}

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(data_); }
    bool is_bool() const { return std::holds_alternative<bool>(data_); }
    bool is_number() const {
        return std::holds_alternative<std::int64_t>(data_) ||
               std::holds_alternative<std::uint64_t>(data_) || std::holds_alternative<double>(data_);
    }
    bool is_string() const { return std::holds_alternative<std::shared_ptr<const std::string>>(data_); }
    bool is_array() const { return std::holds_alternative<std::shared_ptr<const Array>>(data_); }
    bool is_object() const { return std::holds_alternative<std::shared_ptr<const Object>>(data_); }

    // The number as a double (integers converted); none for other kinds.
    std::optional<double> as_double() const {
        if (auto p = std::get_if<double>(&data_)) return *p;
        if (auto p = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*p);
        if (auto p = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*p);
        return std::nullopt;
    }

    // The held value of kind T (a scalar, std::string, Array or Object), or null.
    template <class T> const T* get_if() const {
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Array> || std::is_same_v<T, Object>) {
            const auto* p = std::get_if<std::shared_ptr<const T>>(&data_);
            return p ? p->get() : nullptr;
        } else {
            return std::get_if<T>(&data_);
        }
    }

    // Calls `f` with the held value: nullptr, bool, an integer, a double, or
    // a const reference to the std::string, Array or Object.
    template <class F> decltype(auto) visit(F&& f) const {
        return std::visit(
            [&f](const auto& held) -> decltype(auto) {
                using H = std::decay_t<decltype(held)>;
                if constexpr (std::is_same_v<H, std::shared_ptr<const std::string>> ||
                              std::is_same_v<H, std::shared_ptr<const Array>> ||
                              std::is_same_v<H, std::shared_ptr<const Object>>)
                    return f(*held);
                else
                    return f(held);
            },
            data_);
    }

    friend bool operator==(const Value& a, const Value& b) {
        if (a.data_.index() != b.data_.index()) return false;
        return a.visit([&b](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            return b.visit([&x](const auto& y) {
                if constexpr (std::is_same_v<X, std::decay_t<decltype(y)>>) return x == y;
                else return false;
            });
        });
    }

private:
    Storage data_;
};

}  // namespace quorlin::json
