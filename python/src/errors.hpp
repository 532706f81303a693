// Failures of the Python-facing layer. The binding catches them and raises
// the Python exception of the same name with the message unchanged.
#pragma once

#include <stdexcept>
#include <string>

namespace quorlin::py {

struct ValueError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct RuntimeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A Python exception is already set (a signal handler raised, for example);
// the binding returns it as it is.
struct ErrorAlreadySet {};

}  // namespace quorlin::py
