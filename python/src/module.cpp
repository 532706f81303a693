// The `quorlin` extension module: two session classes (QuorlinSession and
// its legacy twin BrevaneSession) and the functions `simulate` and
// `simulate_local`. This layer only converts arguments, calls the engine or
// the hosted client, and maps failures to Python exceptions; the GIL stays
// held for the whole of every call.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "common/cancellation.hpp"
#include "diagnostics.hpp"
#include "errors.hpp"
#include "hosted_operations.hpp"
#include "local_simulation.hpp"
#include "session_state.hpp"

namespace {

using quorlin::py::SessionState;

// Raised when native code breaks one of its own invariants; never exported.
PyObject* g_panic_type = nullptr;
PyObject* g_module = nullptr;

struct SessionObject {
    PyObject_HEAD
    SessionState* state;  // owned; released by session_dealloc
};

// ---- argument conversion --------------------------------------------------

struct ConversionFailed {};

std::string type_name(PyObject* o) {
    PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__");
    std::string out = "object";
    if (name) {
        PyObject* bytes = PyUnicode_Check(name) ? PyUnicode_AsUTF8String(name) : nullptr;
        if (bytes) {
            out = PyBytes_AsString(bytes);
            Py_DECREF(bytes);
        }
        Py_DECREF(name);
    }
    PyErr_Clear();
    return out;
}

[[noreturn]] void argument_type_error(const char* argument, const char* expected, PyObject* given) {
    const std::string message = std::string("argument '") + argument + "': must be " + expected +
                                ", not " + type_name(given);
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw ConversionFailed{};
}

std::string to_text(const char* argument, PyObject* o) {
    if (!PyUnicode_Check(o)) argument_type_error(argument, "str", o);
    PyObject* bytes = PyUnicode_AsUTF8String(o);
    if (!bytes) {
        PyErr_Clear();
        const std::string message = std::string("argument '") + argument +
                                    "': text cannot be encoded as UTF-8 (lone surrogates are not allowed)";
        PyErr_SetString(PyExc_ValueError, message.c_str());
        throw ConversionFailed{};
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    PyBytes_AsStringAndSize(bytes, &data, &size);
    std::string out(data, static_cast<std::size_t>(size));
    Py_DECREF(bytes);
    return out;
}

std::optional<std::string> to_optional_text(const char* argument, PyObject* o) {
    if (!o || o == Py_None) return std::nullopt;
    return to_text(argument, o);
}

std::optional<double> to_optional_budget(PyObject* o) {
    if (!o || o == Py_None) return std::nullopt;
    const double value = PyFloat_AsDouble(o);
    if (value == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            argument_type_error("budget", "real number", o);
        }
        throw ConversionFailed{};
    }
    return value;
}

PyObject* to_python(const std::string& text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// A report as a Python string, decoded piece by piece so that Ctrl-C is
// answered between pieces; the text is released before the pieces are
// joined, so no more than the pieces and one copy are alive at a time.
constexpr std::size_t REPORT_PIECE = std::size_t{1} << 20;

PyObject* report_to_python(std::string text) {
    if (text.size() <= REPORT_PIECE) return to_python(text);
    PyObject* pieces = PyList_New(0);
    if (!pieces) return nullptr;
    for (std::size_t begin = 0; begin < text.size();) {
        std::size_t end = std::min(text.size(), begin + REPORT_PIECE);
        // Never split a character: continuation bytes stay with their lead byte.
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        PyObject* piece = PyUnicode_DecodeUTF8(text.data() + begin, static_cast<Py_ssize_t>(end - begin), "replace");
        const bool added = piece && PyList_Append(pieces, piece) == 0;
        Py_XDECREF(piece);
        if (!added || PyErr_CheckSignals() != 0) {
            Py_DECREF(pieces);
            return nullptr;
        }
        begin = end;
    }
    std::string().swap(text);
    PyObject* empty = PyUnicode_FromStringAndSize("", 0);
    PyObject* joined = empty ? PyUnicode_Join(empty, pieces) : nullptr;
    Py_XDECREF(empty);
    Py_DECREF(pieces);
    return joined;
}

PyObject* to_python(quorlin::py::Text text) { return text.release(); }

// Runs `body`, turning every failure into the matching Python exception.
template <class Body> PyObject* guarded(Body&& body) {
    try {
        return body();
    } catch (const ConversionFailed&) {
        return nullptr;
    } catch (const quorlin::Cancelled&) {
        // A signal handler raised (Ctrl-C raises KeyboardInterrupt); its
        // exception is already set.
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const quorlin::py::ErrorAlreadySet&) {
        return nullptr;
    } catch (const quorlin::py::ValueError& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const quorlin::py::RuntimeError& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        // A container asked for more than it can ever hold.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(g_panic_type, e.what());
    } catch (...) {
        PyErr_SetString(g_panic_type, "unknown native failure");
    }
    return nullptr;
}

// The cancellation check of local runs: runs the interpreter's pending signal
// handlers; true when one of them raised.
bool signal_handler_raised() { return PyErr_CheckSignals() != 0; }

// Reading a scenario answers Ctrl-C while it runs.
quorlin::vibe::ParseResult parse_cancellable(std::string_view text) {
    const quorlin::CancellationScope scope(signal_handler_raised);
    return quorlin::vibe::parse_schema(text);
}

std::unique_ptr<SessionState> make_session(const std::string& schema_json, std::optional<std::string> api_key,
                                           std::optional<std::string> base_url) {
    auto parsed = parse_cancellable(schema_json);
    if (!parsed.schema) throw quorlin::py::ValueError("Invalid schema: " + parsed.error);
    std::string url = base_url ? std::move(*base_url) : std::string(quorlin::hosted::DEFAULT_BASE_URL);
    std::optional<quorlin::hosted::HttpClient> client;
    try {
        client.emplace();
    } catch (const quorlin::hosted::ClientCreationFailed& failure) {
        throw quorlin::py::RuntimeError(failure.what());  // "Failed to create HTTP client: {}"
    }
    return std::make_unique<SessionState>(
        SessionState{std::move(*parsed.schema), std::move(url), std::move(api_key), std::move(*client)});
}

SessionState& state_of(PyObject* self) { return *reinterpret_cast<SessionObject*>(self)->state; }


// ---- session type slots ---------------------------------------------------

PyObject* session_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"schema_json", "api_key", "base_url", nullptr};
    PyObject* schema_json = nullptr;
    PyObject* api_key = nullptr;
    PyObject* base_url = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO", const_cast<char**>(keywords), &schema_json,
                                     &api_key, &base_url))
        return nullptr;
    return guarded([&]() -> PyObject* {
        const std::string schema = to_text("schema_json", schema_json);
        auto key = to_optional_text("api_key", api_key);
        auto url = to_optional_text("base_url", base_url);
        std::unique_ptr<SessionState> state = make_session(schema, std::move(key), std::move(url));
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        PyObject* self = alloc(type, 0);
        if (!self) return nullptr;
        reinterpret_cast<SessionObject*>(self)->state = state.release();
        return self;
    });
}

void session_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    std::unique_ptr<SessionState> owned(reinterpret_cast<SessionObject*>(self)->state);
    reinterpret_cast<SessionObject*>(self)->state = nullptr;
    owned.reset();
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
}

// ---- methods --------------------------------------------------------------

// evaluate and entropy_trace: the held schema with a budget and a capability.
using SchemaOperation = quorlin::py::Text (*)(const SessionState&, std::optional<double>, const std::optional<std::string>&);

template <SchemaOperation Operation> PyObject* m_schema_operation(PyObject* self, PyObject* args, PyObject* kwargs,
                                                                  const char* format) {
    static const char* keywords[] = {"budget", "capability", nullptr};
    PyObject* budget = nullptr;
    PyObject* capability = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &budget, &capability))
        return nullptr;
    return guarded([&] {
        auto b = to_optional_budget(budget);
        auto c = to_optional_text("capability", capability);
        return to_python(Operation(state_of(self), b, c));
    });
}

PyObject* m_evaluate(PyObject* self, PyObject* args, PyObject* kwargs) {
    return m_schema_operation<&quorlin::hosted::evaluate>(self, args, kwargs, "|OO:evaluate");
}

PyObject* m_entropy_trace(PyObject* self, PyObject* args, PyObject* kwargs) {
    return m_schema_operation<&quorlin::hosted::entropy_trace>(self, args, kwargs, "|OO:entropy_trace");
}

PyObject* m_simulate_local(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"budget", nullptr};
    PyObject* budget = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:simulate_local", const_cast<char**>(keywords), &budget))
        return nullptr;
    return guarded([&] {
        auto b = to_optional_budget(budget);
        return report_to_python(quorlin::py::run_local_simulation(state_of(self).schema, b, quorlin::py::diagnostics_log(),
                                                           signal_handler_raised));
    });
}

PyObject* m_validate(PyObject* self, PyObject*) {
    return guarded([&] { return to_python(quorlin::hosted::validate(state_of(self))); });
}

PyObject* m_compile(PyObject* self, PyObject*) {
    return guarded([&] { return to_python(quorlin::hosted::compile(state_of(self))); });
}

PyObject* m_update_schema(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"schema_json", nullptr};
    PyObject* schema_json = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:update_schema", const_cast<char**>(keywords),
                                     &schema_json))
        return nullptr;
    return guarded([&]() -> PyObject* {
        const std::string text = to_text("schema_json", schema_json);
        auto parsed = parse_cancellable(text);
        if (!parsed.schema) throw quorlin::py::ValueError("Invalid schema: " + parsed.error);
        state_of(self).schema = std::move(*parsed.schema);
        Py_RETURN_NONE;
    });
}

template <std::size_t I> PyObject* m_solve(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"payload_json", nullptr};
    static const std::string format = "O:" + std::string(quorlin::hosted::SOLVE_OPERATIONS[I].method);
    PyObject* payload = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords), &payload))
        return nullptr;
    return guarded([&] {
        const std::string text = to_text("payload_json", payload);
        return to_python(quorlin::hosted::post_payload_text(
            state_of(self), quorlin::hosted::SOLVE_OPERATIONS[I].path, text));
    });
}

// ---- method tables ----------------------------------------------------------

struct MethodSpec {
    const char* name;
    PyCFunction function;
    int flags;
    const char* signature;
    const char* doc;
};

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

template <std::size_t I> constexpr PyCFunction solve_fn() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&m_solve<I>));
}

constexpr std::size_t solve_index(std::string_view method) {
    for (std::size_t i = 0; i < quorlin::hosted::SOLVE_OPERATIONS.size(); ++i)
        if (quorlin::hosted::SOLVE_OPERATIONS[i].method == method) return i;
    return quorlin::hosted::SOLVE_OPERATIONS.size();
}

#define SOLVE(NAME) \
    MethodSpec { #NAME, solve_fn<solve_index(#NAME)>(), kArgs, "($self, payload_json)", "" }

const std::array<MethodSpec, 29>& method_specs() {
    static const std::array<MethodSpec, 29> specs{{
        {"evaluate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&m_evaluate)), kArgs,
         "($self, budget=None, capability=None)", "Evaluates the current schema by delegating to the cloud API."},
        {"simulate_local", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&m_simulate_local)), kArgs,
         "($self, budget=None)", "Capped local execution (Max 5 vars, 12 horizon). Offline-ready."},
        SOLVE(solve_reachability),
        SOLVE(solve_fragility),
        SOLVE(solve_trajectory),
        SOLVE(solve_multiagent),
        SOLVE(solve_competition),
        SOLVE(solve_pareto),
        {"validate", &m_validate, METH_NOARGS, "($self)", "Validate the held schema. POST /v1/validate {schema}."},
        {"compile", &m_compile, METH_NOARGS, "($self)",
         "Compile the held schema into a state-graph. POST /v1/compile {schema}.\n"
         "Returns state_space / start_state / goal_states, which are the inputs\n"
         "the state-graph solve_* endpoints expect."},
        {"entropy_trace", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&m_entropy_trace)), kArgs,
         "($self, budget=None, capability=None)",
         "Entropy decay trace over the held schema's horizon.\n"
         "POST /v1/solve/entropy-trace {schema, budget, capability}."},
        SOLVE(solve_adversarial),
        SOLVE(solve_saddle_point),
        SOLVE(solve_nash),
        SOLVE(solve_adversarial_allocation),
        MethodSpec{"solve_entropy_trace", solve_fn<solve_index("solve_entropy_trace")>(), kArgs,
                   "($self, payload_json)",
                   "Full-control entropy trace. Prefer entropy_trace() for the\n"
                   "schema-native convenience path."},
        SOLVE(solve_criticality),
        SOLVE(solve_audit),
        SOLVE(solve_observer),
        SOLVE(solve_compose),
        SOLVE(solve_interventional),
        SOLVE(solve_thermodynamics),
        SOLVE(solve_renormalize),
        SOLVE(solve_curvature),
        SOLVE(solve_reflexive),
        SOLVE(solve_gradient),
        SOLVE(solve_epistemic),
        SOLVE(solve_topology),
        {"update_schema", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&m_update_schema)), kArgs,
         "($self, schema_json)", "Update the underlying schema for the session."},
    }};
    return specs;
}
#undef SOLVE

// A PyMethodDef table whose docs are "name(signature)\n--\n\ndoc"; the
// legacy class carries the signatures with empty docs.
struct MethodTable {
    std::array<std::string, 29> docs;
    std::array<PyMethodDef, 30> defs{};
};

MethodTable& method_table(bool documented) {
    static MethodTable tables[2];
    MethodTable& t = tables[documented ? 1 : 0];
    if (t.defs[0].ml_name) return t;
    const auto& specs = method_specs();
    for (std::size_t i = 0; i < specs.size(); ++i) {
        t.docs[i] = std::string(specs[i].name) + specs[i].signature + "\n--\n\n" + (documented ? specs[i].doc : "");
        t.defs[i] = PyMethodDef{specs[i].name, specs[i].function, specs[i].flags, t.docs[i].c_str()};
    }
    t.defs[specs.size()] = PyMethodDef{nullptr, nullptr, 0, nullptr};
    return t;
}

PyObject* make_session_type(const char* qualified_name, const char* doc, bool documented) {
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&session_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&session_dealloc)},
        {Py_tp_methods, method_table(documented).defs.data()},
        {Py_tp_doc, const_cast<char*>(doc)},
        {0, nullptr},
    };
    PyType_Spec spec{qualified_name, static_cast<int>(sizeof(SessionObject)), 0, Py_TPFLAGS_DEFAULT, slots};
    return PyType_FromSpec(&spec);
}

// ---- module functions -------------------------------------------------------

PyObject* f_simulate(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"schema_json", "budget", "api_key", "base_url", "capability", nullptr};
    PyObject* schema_json = nullptr;
    PyObject* budget = nullptr;
    PyObject* api_key = nullptr;
    PyObject* base_url = nullptr;
    PyObject* capability = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOO:simulate", const_cast<char**>(keywords), &schema_json,
                                     &budget, &api_key, &base_url, &capability))
        return nullptr;
    return guarded([&] {
        const std::string schema = to_text("schema_json", schema_json);
        auto b = to_optional_budget(budget);
        auto key = to_optional_text("api_key", api_key);
        auto url = to_optional_text("base_url", base_url);
        auto cap = to_optional_text("capability", capability);
        auto session = make_session(schema, std::move(key), std::move(url));
        return to_python(quorlin::hosted::evaluate(*session, b, cap));
    });
}

PyObject* f_simulate_local(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"schema_json", "budget", nullptr};
    PyObject* schema_json = nullptr;
    PyObject* budget = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:simulate_local", const_cast<char**>(keywords),
                                     &schema_json, &budget))
        return nullptr;
    return guarded([&] {
        const std::string schema = to_text("schema_json", schema_json);
        auto b = to_optional_budget(budget);
        // A local run needs the scenario only, not a session's HTTP client.
        auto parsed = parse_cancellable(schema);
        if (!parsed.schema) throw quorlin::py::ValueError("Invalid schema: " + parsed.error);
        return report_to_python(quorlin::py::run_local_simulation(*parsed.schema, b, quorlin::py::diagnostics_log(),
                                                                  signal_handler_raised));
    });
}

PyMethodDef module_functions[] = {
    {"simulate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&f_simulate)), kArgs,
     "simulate(schema_json, budget=None, api_key=None, base_url=None, capability=None)\n--\n\n"},
    {"simulate_local", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&f_simulate_local)), kArgs,
     "simulate_local(schema_json, budget=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "quorlin", "", 0, module_functions, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_quorlin() {
    if (PyObject* existing = PyState_FindModule(&module_def)) {
        Py_INCREF(existing);
        return existing;
    }
    if (g_module) {
        PyErr_SetString(PyExc_ImportError,
                        "quorlin does not support sub-interpreters: it can be imported only by the main "
                        "interpreter of a process");
        return nullptr;
    }
    PyObject* module = PyModule_Create(&module_def);
    if (!module) return nullptr;
    g_panic_type = PyErr_NewExceptionWithDoc("quorlin.PanicException",
                                             "A native invariant of quorlin was broken.", PyExc_Exception,
                                             nullptr);
    PyObject* quorlin_type = make_session_type(
        "quorlin.QuorlinSession", "QuorlinSession(schema_json, api_key=None, base_url=None)\n--\n\n", true);
    PyObject* brevane_type = make_session_type(
        "quorlin.BrevaneSession", "BrevaneSession(schema_json, api_key=None, base_url=None)\n--\n\n", false);
    if (!g_panic_type || !quorlin_type || !brevane_type ||
        PyModule_AddObject(module, "QuorlinSession", quorlin_type) < 0 ||
        PyModule_AddObject(module, "BrevaneSession", brevane_type) < 0) {
        Py_XDECREF(quorlin_type);
        Py_XDECREF(brevane_type);
        Py_DECREF(module);
        return nullptr;
    }
    g_module = module;
    return module;
}
