// Cooperative cancellation of a run.
//
// A caller installs a check for the runs on its thread with a
// `CancellationScope`; long loops of the engine call `poll_cancellation()`,
// which consults the check about once per millisecond of work and throws
// `Cancelled` when the check asks to stop. The engine knows nothing of who
// asks: the check is any callable. Without a scope, polling does nothing.
// Everything a run holds is owned by values, so unwinding frees it all.
#pragma once

#include <functional>
#include <stdexcept>

namespace quorlin {

struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("the run was cancelled") {}
};

// Returns true to stop the run.
using CancelCheck = std::function<bool()>;

class CancellationScope {
public:
    explicit CancellationScope(CancelCheck check);
    ~CancellationScope();
    CancellationScope(const CancellationScope&) = delete;
    CancellationScope& operator=(const CancellationScope&) = delete;

private:
    CancelCheck check_;
    const CancelCheck* previous_;
};

void poll_cancellation();

}  // namespace quorlin
