/*
 * Keeps one check per thread: scopes swap it in and out, and polling passes a countdown, then a
 * clock, before calling it.
 */
#include "common/cancellation.hpp"

#include <chrono>
#include <cstdint>

namespace quorlin {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto CHECK_INTERVAL = std::chrono::milliseconds(1);
// Polls between two clock readings; a poll marks a small unit of work.
constexpr std::uint32_t POLLS_PER_READING = 64;

struct PollState {
    const CancelCheck* check = nullptr;
    std::uint32_t countdown = POLLS_PER_READING;
    Clock::time_point last{};
};

thread_local PollState t_poll;

}  // namespace

// An empty check turns polling off for this scope, even inside an outer one.
CancellationScope::CancellationScope(CancelCheck check) : check_(std::move(check)), previous_(t_poll.check) {
    t_poll.check = check_ ? &check_ : nullptr;
    t_poll.countdown = POLLS_PER_READING;
    t_poll.last = Clock::now();
}

// Nested scopes must end in reverse order, or the thread is left pointing at a destroyed scope's
// check.
CancellationScope::~CancellationScope() {
    t_poll.check = previous_;
    t_poll.countdown = POLLS_PER_READING;
    t_poll.last = Clock::now();
}

void poll_cancellation() {
    PollState& s = t_poll;
    if (!s.check || --s.countdown != 0) return;
    s.countdown = POLLS_PER_READING;
    const Clock::time_point now = Clock::now();
    // `last` stays unchanged here, so elapsed time keeps adding up across readings.
    if (now - s.last < CHECK_INTERVAL) return;
    s.last = now;
    if ((*s.check)()) throw Cancelled();
}

}  // namespace quorlin
