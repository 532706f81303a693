#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "diagnostics.hpp"

#include <cstdlib>
#include <string_view>

namespace quorlin::py {

PerfLog diagnostics_log() {
    const char* setting = std::getenv("QUORLIN_DIAGNOSTICS");
    if (setting && std::string_view(setting) == "0") return PerfLog::silent();
    PyObject* stderr_object = PySys_GetObject("stderr");  // borrowed; null when absent
    if (!stderr_object || stderr_object == Py_None) return PerfLog::silent();
    return PerfLog::to_stderr();
}

}  // namespace quorlin::py
