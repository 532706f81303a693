/*
 * Builds a Python str from UTF-8 pieces: bytes gather in staged_, are decoded a slice at a time
 * and join the growing str, which finish hands over to a Text that owns the reference.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python_text.hpp"

#include <new>

namespace quorlin::py {

namespace {

// Staged UTF-8 is converted once it reaches this size.
constexpr std::size_t SLICE = 1 << 20;

[[noreturn]] void interpreter_out_of_memory() {
    PyErr_Clear();
    throw std::bad_alloc();
}

}  // namespace

Text::~Text() { Py_XDECREF(object_); }

Text& Text::operator=(Text&& other) noexcept {
    if (this != &other) {
        Py_XDECREF(object_);
        object_ = other.release();
    }
    return *this;
}

TextBuilder::~TextBuilder() { Py_XDECREF(text_); }

void TextBuilder::append(std::string_view utf8) {
    staged_.append(utf8);
    if (staged_.size() >= SLICE) convert_staged();
}

void TextBuilder::convert_staged() {
    // Input arrives in whole characters, so no slice ends inside one; malformed bytes become
    // replacement characters instead of an error.
    PyObject* slice = PyUnicode_DecodeUTF8(staged_.data(), static_cast<Py_ssize_t>(staged_.size()), "replace");
    if (slice == nullptr) interpreter_out_of_memory();
    staged_.clear();
    if (text_ == nullptr) {
        text_ = slice;
        return;
    }
    // Grows the str in place while nothing else refers to it.
    PyUnicode_AppendAndDel(&text_, slice);
    if (text_ == nullptr) interpreter_out_of_memory();
}

Text TextBuilder::finish() {
    // With nothing appended, this decodes an empty slice, so the Text holds an empty str, not
    // null.
    if (!staged_.empty() || text_ == nullptr) convert_staged();
    std::string().swap(staged_);
    PyObject* text = text_;
    text_ = nullptr;
    return Text(text);
}

}  // namespace quorlin::py
