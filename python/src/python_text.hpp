// A Python str built by native code without a second full copy of the text.
// The header stays free of Python.h so that any file may include it.
#pragma once

#include <string>
#include <string_view>

struct _object;  // the interpreter's object type (PyObject)

namespace quorlin::py {

// An owned reference to a Python str.
class Text {
public:
    explicit Text(_object* owned) noexcept : object_(owned) {}
    ~Text();
    Text(Text&& other) noexcept : object_(other.release()) {}
    Text& operator=(Text&& other) noexcept;
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;

    // Hands the reference to the caller.
    _object* release() noexcept {
        _object* object = object_;
        object_ = nullptr;
        return object;
    }

private:
    _object* object_;
};

// Collects UTF-8 text and turns it into one Python str. The text is
// converted a slice at a time and appended to the growing str, so the
// UTF-8 form is never held whole. Needs the interpreter lock; throws
// std::bad_alloc when the interpreter runs out of memory.
class TextBuilder {
public:
    TextBuilder() = default;
    ~TextBuilder();
    TextBuilder(const TextBuilder&) = delete;
    TextBuilder& operator=(const TextBuilder&) = delete;

    // `utf8` holds whole characters.
    void append(std::string_view utf8);
    Text finish();

private:
    void convert_staged();

    std::string staged_;
    _object* text_ = nullptr;
};

}  // namespace quorlin::py
