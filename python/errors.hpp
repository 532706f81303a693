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

}  // namespace quorlin::py
