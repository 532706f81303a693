#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "hosted_operations.hpp"

#include <cmath>

#include "errors.hpp"
#include "json/reader.hpp"
#include "vibe/schema.hpp"

namespace quorlin::hosted {

namespace {

constexpr std::string_view SIMULATE_PATH = "/v1/simulate";
constexpr std::string_view ENTROPY_TRACE_PATH = "/v1/solve/entropy-trace";
constexpr std::string_view COMPILE_PATH = "/v1/compile";
constexpr std::string_view VALIDATE_PATH = "/v1/validate";

// The body of a 2xx answer, built into a Python str as it arrives.
class PythonBody final : public BodySink {
public:
    void begin() override { text_.emplace(); }
    void append(std::string_view utf8) override { text_->append(utf8); }
    void discard() override { text_.reset(); }
    py::Text finish() {
        if (!text_) text_.emplace();
        return text_->finish();
    }

private:
    std::optional<py::TextBuilder> text_;
};

// Runs the interpreter's pending signal handlers; true when one raised, its
// exception then being set.
bool signal_handler_raised() { return PyErr_CheckSignals() != 0; }

py::Text post(const py::SessionState& session, std::string_view path, const json::Value& body) {
    PythonBody text;
    try {
        post_json(session.client, session.base_url, session.api_key, path, body, text, &signal_handler_raised);
    } catch (const Interrupted&) {
        throw py::ErrorAlreadySet{};
    } catch (const CallFailed& failure) {
        throw py::RuntimeError(failure.what());
    }
    return text.finish();
}

py::Text post_schema_with_options(const py::SessionState& session, std::string_view path,
                                     std::optional<double> budget,
                                     const std::optional<std::string>& capability) {
    // The capability is checked before anything is built or sent.
    const std::string word = parse_capability(capability);
    return post(session, path, schema_request_body(session.schema, true, budget, word));
}

}  // namespace

json::Value schema_request_body(const vibe::VibeSchema& schema, bool with_options,
                                std::optional<double> budget, std::string_view capability) {
    json::Object body;
    body.emplace("schema", vibe::write_schema(schema));
    if (with_options) {
        body.emplace("budget", budget && std::isfinite(*budget) ? json::Value(*budget) : json::Value(nullptr));
        body.emplace("capability", json::Value(std::string(capability)));
    }
    return body;
}

std::string parse_capability(const std::optional<std::string>& capability) {
    if (!capability) return "full";
    std::string lower = *capability;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "full" || lower == "lite") return lower;
    throw py::ValueError("Invalid capability '" + lower + "'. Supported: 'full' or 'lite'.");
}

py::Text evaluate(const py::SessionState& session, std::optional<double> budget,
                     const std::optional<std::string>& capability) {
    return post_schema_with_options(session, SIMULATE_PATH, budget, capability);
}

py::Text entropy_trace(const py::SessionState& session, std::optional<double> budget,
                          const std::optional<std::string>& capability) {
    return post_schema_with_options(session, ENTROPY_TRACE_PATH, budget, capability);
}

py::Text compile(const py::SessionState& session) {
    return post(session, COMPILE_PATH, schema_request_body(session.schema, false, std::nullopt, {}));
}

py::Text validate(const py::SessionState& session) {
    return post(session, VALIDATE_PATH, schema_request_body(session.schema, false, std::nullopt, {}));
}

py::Text post_payload_text(const py::SessionState& session, std::string_view path,
                              std::string_view payload_json) {
    json::ParsedValue parsed = json::parse_value(payload_json);
    if (!parsed.value) throw py::ValueError("Invalid JSON payload: " + parsed.error);
    return post(session, path, *parsed.value);
}

}  // namespace quorlin::hosted
