// The session's HTTP client: one libcurl handle created with the session and
// reused by every call and attempt. `post_json` posts a JSON body to a path
// below the base URL with the version and key headers, makes at most three
// attempts (pauses 0, 200, 500 ms; retries on transport failures and on 408,
// 429 and 5xx) and returns the response body as a Python str. Each attempt
// waits at most 3.5 s for the response head and then at most 3.5 s more for
// the body, which is decoded as it arrives and may hold at most BODY_LIMIT
// bytes. A 2xx answer whose body cannot be read whole in time (stalled, cut
// off, too large) is a failed attempt like a failed send; the body of any
// other status that cannot be read is the empty text. Failures throw
// py::RuntimeError with "API Request Failed: {}" or "API Error: Status {} Body {}".
// Between attempts, during pauses and while waiting for the server, the
// interpreter's pending signal handlers run; one that raises (Ctrl-C) ends
// the call with its exception (py::ErrorAlreadySet). TLS verification stays
// on, redirects are not followed, and the API key is never part of an error
// text.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "python_text.hpp"

namespace quorlin::hosted {

inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{3500};
inline constexpr double REQUEST_TIMEOUT_SECONDS = 3.5;
inline constexpr std::array<std::chrono::milliseconds, 3> RETRY_DELAYS{
    std::chrono::milliseconds{0}, std::chrono::milliseconds{200}, std::chrono::milliseconds{500}};
// The largest response body accepted: 256 MiB.
inline constexpr std::uint64_t BODY_LIMIT = std::uint64_t{256} << 20;
// The package version, which the build reads from pyproject.toml.
#ifndef QUORLIN_VERSION
#error "QUORLIN_VERSION is defined by the build from pyproject.toml"
#endif
inline constexpr std::string_view VERSION_HEADER_VALUE = QUORLIN_VERSION;
inline constexpr std::string_view CONTENT_TYPE = "application/json";
inline constexpr std::string_view DEFAULT_BASE_URL = "https://api.quorlin.io";

class HttpClient {
public:
    // Throws py::RuntimeError("Failed to create HTTP client: {}").
    HttpClient();
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    struct Impl;
    Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Base URL with trailing '/' removed, path with leading '/' removed, one '/' between.
std::string join_url(std::string_view base_url, std::string_view path);

// "404 Not Found"; "799 <unknown status code>" for a code without a standard phrase.
std::string status_text(long code);

py::Text post_json(const HttpClient& client, std::string_view base_url,
                      const std::optional<std::string>& api_key, std::string_view path,
                      const json::Value& body);

}  // namespace quorlin::hosted
