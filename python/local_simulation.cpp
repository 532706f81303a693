// Placeholder until the engine pipeline lands.
#include "local_simulation.hpp"

#include "errors.hpp"

namespace quorlin::py {

std::string run_local_simulation(const SessionState& session, std::optional<double>) {
    if (session.schema.variables.size() > LOCAL_MAX_VARIABLES)
        throw ValueError("Local Mode Violation: Max 5 variables. Use evaluate() for cloud execution.");
    if (session.schema.time.horizon > LOCAL_MAX_HORIZON)
        throw ValueError("Local Mode Violation: Max 12 horizon. Use evaluate() for cloud execution.");
    throw RuntimeError("Failed to serialize result: engine not built yet");
}

}  // namespace quorlin::py
