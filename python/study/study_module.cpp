// _quorlin_study: the native path of studies (quorlin_tools.study.native
// calls it). One function, run_chunk, runs many points of one study on
// native threads with the interpreter lock released and returns their
// outcome columns as Python values, without writing or reading a report.
//
// The interpreter lock is taken back every 20 ms to run pending signal
// handlers: Ctrl-C stops the chunk promptly with KeyboardInterrupt.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chunk.hpp"
#include "common/cancellation.hpp"
#include "diagnostics.hpp"

namespace {

using namespace quorlin::study;

// The number of outcome columns (rows.OUTCOME_COLUMNS) and where those a report gives stand.
enum Column : Py_ssize_t {
    // These values are list positions shared with the Python side. Positions the enum leaves out
    // (11, 13 and 15 to 19) stay None in the returned list, and COLUMN_COUNT is its length, so
    // adding a column means moving that value too.
    VERDICT = 0, CALCULATION_MODE = 1, TRUST_LEVEL = 2, INITIAL_FUTURES = 3, FINAL_FUTURES = 4, GOAL_OMEGA = 5,
    POINT_OF_NO_RETURN = 6, GOAL_POINT_OF_NO_RETURN = 7, GOAL_REACHED_AT = 8, CRITICAL_ALERTS = 9,
    WARNING_ALERTS = 10, GOAL_LOST_AT = 12, COUNTS = 14, ERROR = 20, ELAPSED_MS = 21, COLUMN_COUNT = 22,
};

// Thrown in place of returning null through several calls. Unwinding runs the Ref destructors, and
// run_chunk_function turns it into the null return that tells Python to raise the pending
// exception.
struct Failed {};  // a Python exception is set

// Wraps calls that return null with an exception set, so the result can be used without another
// test. Ownership passes through unchanged.
PyObject* checked(PyObject* o) {
    if (!o) throw Failed{};
    return o;
}

// An owned reference, released when it goes out of scope.
class Ref {
public:
    // Takes over the caller's reference without adding one, so a borrowed reference must be
    // increased first. Null is allowed and makes the destructor do nothing.
    explicit Ref(PyObject* o = nullptr) : o_(o) {}
    // A copy would share one reference and release it twice.
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(o_); }
    PyObject* get() const { return o_; }
    // Hands the reference to the caller and leaves null behind, so the destructor no longer
    // touches it. It is used where the receiver takes ownership, as in put and set.
    PyObject* release() { return std::exchange(o_, nullptr); }

private:
    PyObject* o_;
};

// The UTF-8 bytes of a str; none when it has lone surrogates (simulate_local refuses those texts).
std::optional<std::string> utf8(PyObject* o) {
    // A wrong type is a caller's mistake and raises, unlike text that cannot be encoded, which
    // gives an empty optional and sends the point to the usual path.
    if (!PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "run_chunk: texts must be str");
        throw Failed{};
    }
    Ref bytes(PyUnicode_AsUTF8String(o));
    if (!bytes.get()) {
        PyErr_Clear();
        return std::nullopt;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) throw Failed{};
    // Copied with its size because the buffer belongs to the bytes object, which is released on
    // return. The size also keeps text with embedded zero bytes whole.
    return std::string(data, static_cast<std::size_t>(size));
}

PyObject* text(const std::string& s) {
    // With "replace", bytes that are not valid UTF-8 become replacement characters, so a malformed
    // message cannot fail the whole chunk.
    return checked(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

PyObject* text(const char* s) { return checked(PyUnicode_FromString(s)); }

PyObject* number(std::uint64_t n) { return checked(PyLong_FromUnsignedLongLong(n)); }

PyObject* number_or_none(const std::optional<std::uint64_t>& n) {
    if (!n) Py_RETURN_NONE;
    return number(*n);
}

// Takes over the reference to `value` even when it fails, because PyList_SetItem releases it in
// that case. Callers must not release it again.
void put(PyObject* list, Py_ssize_t at, PyObject* value) {
    if (PyList_SetItem(list, at, value) < 0) throw Failed{};  // steals `value`
}

// Takes over the reference to `value`, like put, although the dict adds its own: `owned` drops the
// caller's once the dict holds the value, or when the insertion fails.
void set(PyObject* dict, const char* key, PyObject* value) {
    Ref owned(value);
    if (PyDict_SetItemString(dict, key, value) < 0) throw Failed{};
}

// Builds the list one column at a time. Any conversion that fails throws Failed, and the
// half-built list is released by its Ref.
PyObject* columns_list(const Ran& ran) {
    Ref list(checked(PyList_New(COLUMN_COUNT)));
    // PyList_New leaves its slots null, so each gets None first. Columns without a value then need
    // no further step, and each later put replaces a valid object.
    for (Py_ssize_t i = 0; i < COLUMN_COUNT; ++i) {
        Py_INCREF(Py_None);
        put(list.get(), i, Py_None);
    }
    const ReportColumns& c = ran.columns;
    put(list.get(), VERDICT, text(c.verdict));
    put(list.get(), CALCULATION_MODE, text(std::string(quorlin::to_text(c.calculation_mode))));
    put(list.get(), TRUST_LEVEL, text(std::string(quorlin::to_text(c.trust_level))));
    put(list.get(), INITIAL_FUTURES, number_or_none(c.initial_futures));
    put(list.get(), FINAL_FUTURES, number_or_none(c.final_futures));
    put(list.get(), GOAL_OMEGA, number(c.goal_omega));
    put(list.get(), POINT_OF_NO_RETURN, number_or_none(c.point_of_no_return));
    put(list.get(), GOAL_POINT_OF_NO_RETURN, number_or_none(c.goal_point_of_no_return));
    put(list.get(), GOAL_REACHED_AT, number_or_none(c.goal_reached_at));
    put(list.get(), CRITICAL_ALERTS, number(c.critical_alerts));
    put(list.get(), WARNING_ALERTS, number(c.warning_alerts));
    put(list.get(), GOAL_LOST_AT, number_or_none(c.goal_lost_at));
    // The enum value is the index into COUNTS_TEXTS, so both must keep the same order: Scaled is 1
    // and gives "scaled".
    if (c.counts) put(list.get(), COUNTS, text(COUNTS_TEXTS[static_cast<std::size_t>(*c.counts)]));
    if (c.error) put(list.get(), ERROR, text(*c.error));
    put(list.get(), ELAPSED_MS, checked(PyFloat_FromDouble(ran.elapsed_ms)));
    return list.release();
}

// The report's members that the goal within every budget reads, as the decoded report has them.
PyObject* facts_dict(const Ran& ran) {
    // Requires facts to be present; result_object tests that before calling.
    const GoalFacts& f = *ran.facts;
    Ref dict(checked(PyDict_New()));
    set(dict.get(), "verdict", text(ran.columns.verdict));
    set(dict.get(), "calculation_mode", text(std::string(quorlin::to_text(ran.columns.calculation_mode))));
    set(dict.get(), "capacity_overflow", number(f.capacity_overflow));
    // At most one step is written, with its goal width only. An empty list stands for a report
    // without a timeline.
    Ref timeline(checked(PyList_New(0)));
    if (f.first_goal_futures) {
        Ref step(checked(PyDict_New()));
        set(step.get(), "goal_future_width", number(*f.first_goal_futures));
        if (PyList_Append(timeline.get(), step.get()) < 0) throw Failed{};
    }
    set(dict.get(), "timeline", timeline.release());
    // The key is left out altogether when there was no analysis, which differs from an analysis
    // with an empty state list.
    if (f.pareto_states) {
        Ref states(checked(PyList_New(static_cast<Py_ssize_t>(f.pareto_states->size()))));
        for (std::size_t i = 0; i < f.pareto_states->size(); ++i)
            put(states.get(), static_cast<Py_ssize_t>(i), text((*f.pareto_states)[i]));
        Ref pareto(checked(PyDict_New()));
        set(pareto.get(), "reachable_states", states.release());
        set(dict.get(), "pareto_analysis", pareto.release());
    }
    return dict.release();
}

// The first tuple member tells the kinds apart: 0 for an outcome, 1 for a refusal. A Fallback is
// None, the same value as a point that was never run natively.
PyObject* result_object(const PointResult& result) {
    if (const auto* ran = std::get_if<Ran>(&result)) {
        Ref columns(columns_list(*ran));
        // None is increased because Ref releases what it holds, whichever branch was taken.
        Ref facts(ran->facts ? facts_dict(*ran) : (Py_INCREF(Py_None), Py_None));
        // The "O" format adds references of its own, so the Refs can release theirs on return.
        return checked(Py_BuildValue("(iOO)", 0, columns.get(), facts.get()));
    }
    if (const auto* refused = std::get_if<Refused>(&result)) {
        Ref message(text(refused->message));
        return checked(Py_BuildValue("(iOd)", 1, message.get(), refused->elapsed_ms));
    }
    Py_RETURN_NONE;
}

PyObject* item(PyObject* sequence, Py_ssize_t at) {
    PyObject* o = PySequence_GetItem(sequence, at);  // new reference
    return checked(o);
}

// A point whose texts cannot be encoded runs its usual way (which refuses it as simulate_local does).
struct Points {
    std::vector<PointInput> inputs;
    std::vector<std::size_t> native;  // the index in the chunk of each input
};

// Checks and copies every point into plain C++ values, so the worker threads need no Python
// object. Malformed input raises TypeError for the whole chunk; a text that cannot be encoded only
// drops its point.
Points read_points(PyObject* points, std::size_t holes) {
    const Py_ssize_t count = PySequence_Size(points);
    if (count < 0) throw Failed{};
    Points out;
    out.inputs.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref point(item(points, i));
        if (!PyTuple_Check(point.get()) || PyTuple_Size(point.get()) != 3) {
            PyErr_SetString(PyExc_TypeError, "run_chunk: each point is (hole texts, budget, want facts)");
            throw Failed{};
        }
        // These three are borrowed from the tuple and stay valid while `point` holds it.
        PyObject* texts = PyTuple_GetItem(point.get(), 0);
        PyObject* budget = PyTuple_GetItem(point.get(), 1);
        PyObject* want = PyTuple_GetItem(point.get(), 2);
        if (!PyTuple_Check(texts) || static_cast<std::size_t>(PyTuple_Size(texts)) != holes) {
            PyErr_SetString(PyExc_TypeError, "run_chunk: a point's hole texts are a tuple, one text per hole");
            throw Failed{};
        }
        PointInput input;
        input.holes.reserve(holes);
        bool encodable = true;
        for (std::size_t h = 0; h < holes && encodable; ++h) {
            auto hole = utf8(PyTuple_GetItem(texts, static_cast<Py_ssize_t>(h)));
            if (hole) input.holes.push_back(std::move(*hole));
            else encodable = false;
        }
        if (budget != Py_None) {
            const double b = PyFloat_AsDouble(budget);
            // -1.0 is also a legal budget, so only a pending exception marks a failed conversion.
            if (b == -1.0 && PyErr_Occurred()) throw Failed{};
            input.budget = b;
        }
        const int wanted = PyObject_IsTrue(want);
        if (wanted < 0) throw Failed{};
        input.want_facts = wanted != 0;
        // Skipped only after the budget and the flag were checked, so bad values there still
        // raise. With three points of which the middle one cannot be encoded, `native` becomes {0,
        // 2}.
        if (!encodable) continue;
        out.inputs.push_back(std::move(input));
        out.native.push_back(static_cast<std::size_t>(i));
    }
    return out;
}

PyObject* run_chunk_function(PyObject*, PyObject* args) {
    PyObject* pieces_arg = nullptr;
    PyObject* points_arg = nullptr;
    int threads = 0;
    if (!PyArg_ParseTuple(args, "OOi:run_chunk", &pieces_arg, &points_arg, &threads)) return nullptr;
    try {
        Template base;
        const Py_ssize_t piece_count = PySequence_Size(pieces_arg);
        // Covers both a failed size call (-1, exception already set) and an empty sequence, for
        // which the subtraction of 1 below would wrap around.
        if (piece_count < 1) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "run_chunk: the template has no piece");
            throw Failed{};
        }
        bool encodable = true;
        for (Py_ssize_t i = 0; i < piece_count; ++i) {
            Ref piece(item(pieces_arg, i));
            auto bytes = utf8(piece.get());
            encodable = encodable && bytes;
            // An empty text keeps the piece count right, so the hole count passed to read_points
            // still matches and the points are checked as usual.
            base.pieces.push_back(bytes ? std::move(*bytes) : std::string());
        }
        const Py_ssize_t total = PySequence_Size(points_arg);
        if (total < 0) throw Failed{};
        Points points = read_points(points_arg, base.pieces.size() - 1);
        if (!encodable) points = Points{};  // every point runs its usual way
        const LocalSettings settings = read_local_settings();
        const quorlin::PerfLog perf = quorlin::py::diagnostics_log();
        std::atomic<bool> stop{false};
        // Zero and negative counts both ask for the default.
        const unsigned wanted = threads > 0 ? static_cast<unsigned>(threads) : default_threads();

        std::vector<PointResult> results;
        bool cancelled = false;
        bool signal_raised = false;
        std::optional<std::string> failure;
        bool out_of_memory = false;
        // From here until the lock is restored, only the poll callback may use the Python API, and
        // only between its own restore and save. `state` is captured by reference because each
        // poll saves it anew.
        PyThreadState* state = PyEval_SaveThread();
        try {
            if (!points.inputs.empty())
                results = run_chunk(base, points.inputs, wanted, settings, perf, stop, [&] {
                    PyEval_RestoreThread(state);
                    // Once a handler has raised, handlers are not run again, so the first
                    // exception stays pending while the workers wind down.
                    if (!signal_raised && PyErr_CheckSignals() != 0) {
                        signal_raised = true;
                        stop = true;
                    }
                    state = PyEval_SaveThread();
                });
        } catch (const quorlin::Cancelled&) {
            cancelled = true;
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown native failure";
        }
        PyEval_RestoreThread(state);
        if (cancelled) {
            // An exception raised by a signal handler is kept as it is; KeyboardInterrupt is set
            // only when none is pending.
            if (!signal_raised || !PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
            return nullptr;
        }
        if (out_of_memory) return PyErr_NoMemory();
        if (failure) {
            PyErr_SetString(PyExc_RuntimeError, failure->c_str());
            return nullptr;
        }
        // The result has one entry per point given, not per point run; those left out keep None.
        Ref list(checked(PyList_New(total)));
        for (Py_ssize_t i = 0; i < total; ++i) {
            Py_INCREF(Py_None);
            put(list.get(), i, Py_None);
        }
        // Maps each result back to its place: with `native` {0, 2}, the second result goes to
        // entry 2.
        for (std::size_t k = 0; k < results.size(); ++k)
            put(list.get(), static_cast<Py_ssize_t>(points.native[k]), result_object(results[k]));
        return list.release();
    } catch (const Failed&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

PyObject* default_threads_function(PyObject*, PyObject*) {
    return PyLong_FromUnsignedLong(default_threads());
}

PyMethodDef functions[] = {
    {"run_chunk", &run_chunk_function, METH_VARARGS,
     "run_chunk(pieces, points, threads)\n--\n\n"
     "Runs points of one study on `threads` native threads (0: one per core) and returns, per point,\n"
     "(0, columns, facts) for a report, (1, message, elapsed_ms) for a variant simulate_local refuses\n"
     "with ValueError, or None for a point to run the usual way. `pieces` is the scenario text cut at\n"
     "its holes; a point is (hole texts, budget or None, whether to return the goal facts). `columns`\n"
     "holds every outcome column in order, None where the report does not give it; `facts` the report\n"
     "members the goal within every budget reads, or None."},
    {"default_threads", &default_threads_function, METH_NOARGS,
     "default_threads()\n--\n\nThe threads run_chunk uses when given 0: one per core this process may use."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_quorlin_study", "The native path of studies (see quorlin_tools.study.native).", 0,
    functions, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

// The import system looks this symbol up by name, so the suffix must match the module name. The
// attribute keeps it exported when the build hides symbols by default.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quorlin_study() {
    PyObject* module = PyModule_Create(&module_def);
    if (!module) return nullptr;
    // Publishes the length of the columns list. On failure the new module must be released here,
    // since nobody else holds it.
    if (PyModule_AddIntConstant(module, "COLUMNS", COLUMN_COUNT) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
