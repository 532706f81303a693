#include "local_simulation.hpp"

#include <new>
#include <stdexcept>

#include "engine.hpp"
#include "errors.hpp"
#include "report_writer.hpp"

namespace quorlin::py {

std::string run_local_simulation(const SessionState& session, std::optional<double> budget, const PerfLog& perf) {
    const vibe::VibeSchema& schema = session.schema;
    if (schema.variables.size() > LOCAL_MAX_VARIABLES)
        throw ValueError("Local Mode Violation: Max 5 variables. Use evaluate() for cloud execution.");
    if (schema.time.horizon > LOCAL_MAX_HORIZON)
        throw ValueError("Local Mode Violation: Max 12 horizon. Use evaluate() for cloud execution.");

    // The engine owns its own deep copy; the session's schema is never touched.
    const EngineResult result = run_engine(vibe::VibeSchema(schema), budget, perf);
    try {
        return write_report(result);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw RuntimeError(std::string("Failed to serialize result: ") + e.what());
    }
}

}  // namespace quorlin::py
