// The session's HTTP client: one libcurl handle created with the session and
// reused by every call and attempt. `post_json` posts a JSON body to a path
// below the base URL with the version and key headers, makes at most three
// attempts (pauses 0, 200, 500 ms; retries on transport failures and on 408,
// 429 and 5xx) and hands the body of the 2xx answer to the caller's
// BodySink. Each attempt waits at most 3.5 s for the response head and then
// at most 3.5 s more for the body, which is decoded as it arrives and may
// hold at most BODY_LIMIT bytes. A 2xx answer whose body cannot be read whole
// in time (stalled, cut off, too large) is a failed attempt like a failed
// send; the body of any other status that cannot be read is the empty text.
// Failures throw CallFailed with "API Request Failed: {}" or "API Error:
// Status {} Body {}". Between attempts, during pauses and while waiting for
// the server, the caller's interrupt check runs; when it answers true the
// call ends with Interrupted.
//
// Proxies are libcurl's own: https_proxy, http_proxy, all_proxy and no_proxy
// (and their upper-case forms but HTTP_PROXY); the proxy's answer to CONNECT
// never reaches the answer's status or headers. The certificates trusted are
// read from the environment on every call (TrustSettings below). TLS
// verification stays on, redirects are not followed, and the API key is never
// part of an error text.
//
// This directory knows nothing of Python: the binding supplies the body sink
// and the interrupt check and maps the failures below to Python exceptions.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "json/value.hpp"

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

// The environment variables that name the trusted CA certificates.
inline constexpr std::string_view CA_BUNDLE_VARIABLE = "QUORLIN_CA_BUNDLE";
inline constexpr std::string_view CERT_FILE_VARIABLE = "SSL_CERT_FILE";
inline constexpr std::string_view CERT_DIR_VARIABLE = "SSL_CERT_DIR";

// "Failed to create HTTP client: {}".
struct ClientCreationFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A call that ends without an answer to return: "API Request Failed: {}",
// "API Error: Status {} Body {}", or a trust setting that cannot be used.
struct CallFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The caller's interrupt check answered true.
struct Interrupted {};

// Where the body of a 2xx answer goes, as decoded UTF-8 pieces that each
// hold whole characters. An attempt whose 2xx body cannot be read whole
// discards what it gave; a later attempt begins again.
class BodySink {
public:
    virtual ~BodySink() = default;
    virtual void begin() = 0;
    virtual void append(std::string_view utf8) = 0;
    virtual void discard() = 0;
};

// True when the call must stop (a signal handler raised, for example).
using InterruptCheck = bool (*)();

// The trusted CA certificates, from the environment:
// - QUORLIN_CA_BUNDLE, when set and not empty: that file, and nothing else;
// - otherwise SSL_CERT_FILE and SSL_CERT_DIR, as OpenSSL reads them: each
//   one that is set replaces libcurl's default file or directory, and the
//   other default stays;
// - otherwise libcurl's defaults (the system's certificates).
struct TrustSettings {
    std::optional<std::string> ca_file;
    std::optional<std::string> ca_dir;
    bool exclusive = false;  // QUORLIN_CA_BUNDLE: no default directory either
    // "QUORLIN_CA_BUNDLE=/path" and the like; empty for the defaults.
    std::string origin;

    bool operator==(const TrustSettings&) const = default;
};

// Reads the variables above. Throws CallFailed naming the variable and the
// path when the file or directory cannot be read.
TrustSettings read_trust_settings();

class HttpClient {
public:
    // Throws ClientCreationFailed("Failed to create HTTP client: {}").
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

// Returns when `body_sink` holds the body of a 2xx answer; throws
// CallFailed, Interrupted, or what the sink throws (std::bad_alloc).
void post_json(const HttpClient& client, std::string_view base_url, const std::optional<std::string>& api_key,
               std::string_view path, const json::Value& body, BodySink& body_sink, InterruptCheck interrupted);

}  // namespace quorlin::hosted
