// Diagnostic "[PERF] " lines on standard error.
//
// A line is handed to the operating system in one write call, so lines of
// one run never interleave with other output in the middle. The lines are
// diagnostics only: a failed write (closed descriptor, full disk, closed
// pipe) is ignored and the run goes on to its report. Durations print as a number followed by a
// unit ("812ns", "56.700µs", "1.234ms", "2.500s"); a negative interval
// prints as zero. The clock is the monotonic steady clock.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin {

using PerfClock = std::chrono::steady_clock;

// "1.234ms" and the like; negative durations print as "0ns".
std::string format_duration(std::chrono::nanoseconds elapsed);
std::string elapsed_text(PerfClock::time_point from, PerfClock::time_point to);

class PerfLog {
public:
    // Standard error (file descriptor 2).
    static PerfLog to_stderr() { return PerfLog(2); }
    static PerfLog to_descriptor(int fd) { return PerfLog(fd); }
    // Writes nothing.
    static PerfLog silent() { return PerfLog(std::nullopt); }

    // Writes `line` (which carries its own newline) in one write call;
    // never fails.
    void write_line(std::string_view line) const noexcept;

private:
    explicit PerfLog(std::optional<int> fd) : fd_(fd) {}
    std::optional<int> fd_;
};

}  // namespace quorlin
