#include "report/perf_log.hpp"

#include <unistd.h>

#include <cerrno>

#include "json/number_format.hpp"

namespace quorlin {

std::string format_duration(std::chrono::nanoseconds elapsed) {
    const auto ns = elapsed.count();
    std::string out;
    if (ns <= 0) return "0ns";
    if (ns < 1'000) {
        json::append_i64(out, ns);
        out += "ns";
    } else if (ns < 1'000'000) {
        json::append_fixed_double(out, static_cast<double>(ns) / 1e3, 3);
        out += "µs";
    } else if (ns < 1'000'000'000) {
        json::append_fixed_double(out, static_cast<double>(ns) / 1e6, 3);
        out += "ms";
    } else {
        json::append_fixed_double(out, static_cast<double>(ns) / 1e9, 3);
        out += "s";
    }
    return out;
}

std::string elapsed_text(PerfClock::time_point from, PerfClock::time_point to) {
    return format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from));
}

void PerfLog::write_line(std::string_view line) const noexcept {
    if (!fd_) return;
    const char* data = line.data();
    std::size_t left = line.size();
    // One call carries the whole line; only an interrupted or partial write
    // (which a line this short does not meet on a blocking descriptor) makes
    // another call for the rest. Any failure drops the rest of the line.
    while (left > 0) {
        const ssize_t n = ::write(*fd_, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace quorlin
