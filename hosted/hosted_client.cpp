#include "hosted_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <utility>
#include <variant>

#include "body_decoder.hpp"
#include "json/writer.hpp"

namespace quorlin::hosted {

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// libcurl set-up

CURLcode global_init_result() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

[[noreturn]] void creation_failed(std::string_view description) {
    throw ClientCreationFailed("Failed to create HTTP client: " + std::string(description));
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// ---------------------------------------------------------------------------
// Reason phrases

struct ReasonPhrase {
    long code;
    std::string_view text;
};

constexpr ReasonPhrase REASON_PHRASES[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

bool is_retryable(long code) { return code == 408 || code == 429 || (code >= 500 && code <= 599); }

// ---------------------------------------------------------------------------
// Interruptions and pauses

// How often waits stop to run the caller's interrupt check.
constexpr std::chrono::milliseconds SIGNAL_CHECK_INTERVAL{50};

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// Sleeps for `delay`, stopping at least every SIGNAL_CHECK_INTERVAL and after
// every signal to run the interrupt check. Returns true as soon as it
// answers true; otherwise an interrupted sleep resumes for the remaining time.
bool pause_interrupted(std::chrono::milliseconds delay, InterruptCheck interrupted) {
    const long long deadline = monotonic_ns() + static_cast<long long>(delay.count()) * 1'000'000LL;
    const long long interval = static_cast<long long>(SIGNAL_CHECK_INTERVAL.count()) * 1'000'000LL;
    while (true) {
        const long long now = monotonic_ns();
        if (now >= deadline) return false;
        const long long wake = std::min(deadline, now + interval);
        timespec until{};
        until.tv_sec = static_cast<time_t>(wake / 1'000'000'000LL);
        until.tv_nsec = static_cast<long>(wake % 1'000'000'000LL);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
        if (interrupted()) return true;
    }
}

// ---------------------------------------------------------------------------
// One attempt

std::string body_too_large() {
    return "the response body exceeds the limit of " + std::to_string(BODY_LIMIT) + " bytes (" +
           std::to_string(BODY_LIMIT >> 20) + " MiB)";
}

std::string body_too_slow() {
    return "the response body was not received in full within " + std::to_string(REQUEST_TIMEOUT.count()) +
           " milliseconds";
}

// libcurl refuses a response header line longer than this and reports it
// only as running out of memory.
constexpr std::size_t HEADER_LINE_LIMIT = CURL_MAX_HTTP_HEADER;

std::string header_line_too_long() {
    return "a response header line is longer than the client's limit of " + std::to_string(HEADER_LINE_LIMIT) +
           " bytes";
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string_view trim(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// The digits of a Content-Length value as a number (saturating), or nothing
// when the value is not a plain decimal number.
std::optional<std::uint64_t> parse_length(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    return value;
}

struct TransferState {
    CURL* easy = nullptr;
    bool head_done = false;
    long status = 0;
    Clock::time_point body_deadline{};
    // The Content-Length of the head being read.
    std::optional<std::uint64_t> declared_length;
    // Why a callback stopped the transfer.
    std::optional<std::string> failure;
    // What a callback threw (std::bad_alloc, or the body sink's failure).
    std::exception_ptr thrown;
    std::uint64_t received = 0;
    std::optional<BodyDecoder> decoder;
    BodyDecoder::Sink sink;
    // A 2xx body goes to the caller's sink; any other body into an error text.
    BodySink* body_sink = nullptr;
    bool body_begun = false;
    std::string error_text;
};

// Records a Content-Length line; false when it contradicts an earlier one.
bool note_content_length(TransferState& state, std::string_view value) {
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        const std::optional<std::uint64_t> length = parse_length(trim(value.substr(0, comma)));
        // A malformed value is left to libcurl.
        if (length) {
            if (state.declared_length && *state.declared_length != *length) {
                state.failure = "the response has conflicting Content-Length headers (" +
                                std::to_string(*state.declared_length) + " and " + std::to_string(*length) + ")";
                return false;
            }
            state.declared_length = length;
        }
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return true;
}

// The end of the final head: sets up where the body goes. False when the
// declared body is larger than the limit.
bool start_body(TransferState& state) {
    state.head_done = true;
    state.body_deadline = Clock::now() + REQUEST_TIMEOUT;
    curl_easy_getinfo(state.easy, CURLINFO_RESPONSE_CODE, &state.status);
    if (state.declared_length && *state.declared_length > BODY_LIMIT) {
        state.failure = body_too_large();
        return false;
    }
    const char* content_type = nullptr;
    curl_easy_getinfo(state.easy, CURLINFO_CONTENT_TYPE, &content_type);
    std::optional<std::string_view> type;
    if (content_type != nullptr) type = std::string_view(content_type);
    state.decoder.emplace(type);
    if (state.status >= 200 && state.status <= 299) {
        state.body_begun = true;
        state.body_sink->begin();
        state.sink = [sink = state.body_sink](std::string_view piece) { sink->append(piece); };
    } else {
        state.sink = [&text = state.error_text](std::string_view piece) { text.append(piece); };
    }
    return true;
}

// What a data callback returns to stop the transfer: any count other than
// the one it was given.
std::size_t stop_transfer(std::size_t given) { return given == 0 ? 1 : 0; }

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    const std::size_t n = size * count;
    auto* state = static_cast<TransferState*>(user);
    if (state == nullptr || state->head_done) return n;
    const std::string_view line(data, n);
    try {
        if (starts_with_ignoring_case(line, "HTTP/")) {
            // A new head (the real one after an interim 1xx head).
            state->declared_length.reset();
        } else if (starts_with_ignoring_case(line, "content-length:")) {
            if (!note_content_length(*state, line.substr(15))) return stop_transfer(n);
        } else if (line == "\r\n" || line == "\n") {
            long code = 0;
            curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &code);
            // An interim 1xx head is followed by the real one.
            if ((code < 100 || code >= 200) && !start_body(*state)) return stop_transfer(n);
        }
    } catch (...) {
        // Nothing may be thrown through libcurl.
        state->thrown = std::current_exception();
        return stop_transfer(n);
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    const std::size_t n = size * count;
    auto* state = static_cast<TransferState*>(user);
    if (state == nullptr || !state->decoder) return n;
    try {
        if (n > BODY_LIMIT - state->received) {
            state->failure = body_too_large();
            return stop_transfer(n);
        }
        // Decoding counts against the body's time limit too.
        if (Clock::now() >= state->body_deadline) {
            state->failure = body_too_slow();
            return stop_transfer(n);
        }
        state->received += n;
        state->decoder->feed(std::string_view(data, n), state->sink);
    } catch (...) {
        state->thrown = std::current_exception();
        return stop_transfer(n);
    }
    return n;
}

struct Response {
    long status;
    bool success;            // a 2xx answer, its body in the caller's sink
    std::string error_body;  // the body of any other answer
};

struct TransportFailure {
    std::string description;
};

using AttemptResult = std::variant<Response, TransportFailure>;

bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7F;
    });
}

std::optional<HeaderList> build_headers(const std::optional<std::string>& api_key) {
    HeaderList list;
    auto add = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (grown == nullptr) return false;
        list.release();
        list.reset(grown);
        return true;
    };
    const std::string version(VERSION_HEADER_VALUE);
    bool ok = add("Content-Type: " + std::string(CONTENT_TYPE)) && add("X-Quorlin-Version: " + version) &&
              add("X-Brevane-Version: " + version);
    if (ok && api_key) {
        // "Name;" is how libcurl sends a header with an empty value.
        const std::string quorlin = api_key->empty() ? "X-Quorlin-Key;" : "X-Quorlin-Key: " + *api_key;
        const std::string brevane = api_key->empty() ? "X-Brevane-Key;" : "X-Brevane-Key: " + *api_key;
        ok = add(quorlin) && add(brevane);
    }
    // No "Expect: 100-continue" round trip for large bodies.
    ok = ok && add("Expect:");
    if (!ok) return std::nullopt;
    return list;
}


// ---------------------------------------------------------------------------
// Trusted certificates

// A path or value as it may appear in a message: control characters escaped.
std::string printable(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            shown += "\\x";
            shown += HEX[b >> 4];
            shown += HEX[b & 0xF];
        } else {
            shown += c;
        }
    }
    return shown;
}

// The value of an environment variable; nothing when unset or empty.
std::optional<std::string> environment(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// Throws CallFailed unless `path` opens as a file (or a directory).
void check_readable(std::string_view variable, const std::string& path, bool directory) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        struct stat info {};
        if (!directory && fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) error = EISDIR;
        ::close(fd);
    }
    if (error == 0) return;
    const std::string what = directory ? "trusted CA certificate directory" : "trusted CA certificate file";
    const std::string want = directory ? "a directory of CA certificates (named by their hashes, as `openssl rehash` "
                                         "leaves them)"
                                       : "a file of CA certificates in PEM form";
    throw CallFailed("The " + what + " " + std::string(variable) + "=" + printable(path) +
                     " cannot be read (" + std::strerror(error) + "): set " + std::string(variable) + " to " +
                     want + ", or unset it");
}

// The note that a failed certificate check gets: which certificates were trusted.
std::string trust_note(const TrustSettings& trust) {
    if (trust.origin.empty())
        return " (the system's CA certificates are trusted; to trust a private CA, set " +
               std::string(CA_BUNDLE_VARIABLE) + " to its certificate file)";
    return " (trusted CA certificates: " + printable(trust.origin) + ")";
}

bool is_certificate_failure(CURLcode code) {
    return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

TrustSettings read_trust_settings() {
    TrustSettings trust;
    if (std::optional<std::string> bundle = environment(CA_BUNDLE_VARIABLE)) {
        check_readable(CA_BUNDLE_VARIABLE, *bundle, false);
        trust.origin = std::string(CA_BUNDLE_VARIABLE) + "=" + *bundle;
        trust.ca_file = std::move(bundle);
        trust.exclusive = true;
        return trust;
    }
    if (std::optional<std::string> file = environment(CERT_FILE_VARIABLE)) {
        check_readable(CERT_FILE_VARIABLE, *file, false);
        trust.origin = std::string(CERT_FILE_VARIABLE) + "=" + *file;
        trust.ca_file = std::move(file);
    }
    if (std::optional<std::string> dir = environment(CERT_DIR_VARIABLE)) {
        check_readable(CERT_DIR_VARIABLE, *dir, true);
        if (!trust.origin.empty()) trust.origin += " and ";
        trust.origin += std::string(CERT_DIR_VARIABLE) + "=" + *dir;
        trust.ca_dir = std::move(dir);
    }
    return trust;
}

// ---------------------------------------------------------------------------

struct HttpClient::Impl {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    char error[CURL_ERROR_SIZE] = {};
    bool busy = false;
    // The trust settings the handle was last set up with (libcurl's defaults
    // after creation).
    TrustSettings trust;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
    }

    // The options every transfer shares; the libcurl error when one is refused.
    std::optional<std::string> configure();
    // Sets up the handle for `wanted` when it differs from what it has.
    std::optional<std::string> use_trust(const TrustSettings& wanted);

    AttemptResult attempt(const std::string& url, const std::optional<std::string>& api_key,
                          const std::string& payload, const TrustSettings& wanted, BodySink& body_sink,
                          InterruptCheck interrupted);
};

std::optional<std::string> HttpClient::Impl::configure() {
    std::optional<std::string> refused;
    auto set = [&](CURLoption option, auto value) {
        if (const CURLcode rc = curl_easy_setopt(easy, option, value); rc != CURLE_OK && !refused)
            refused = curl_easy_strerror(rc);
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, error);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_VERBOSE, 0L);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    // The proxy's answer to CONNECT ("200 Connection established" and its
    // headers) is not the service's answer: it never reaches on_header.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Large reads keep a big body's per-piece overhead small.
    set(CURLOPT_BUFFERSIZE, 512L * 1024L);
    // Do not wait for a pending name lookup when a timed-out transfer is dropped.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    return refused;
}

std::optional<std::string> HttpClient::Impl::use_trust(const TrustSettings& wanted) {
    if (wanted == trust) return std::nullopt;
    // Back to a new handle's defaults (live connections stay pooled; libcurl
    // reuses one only for the same certificate settings), then the wanted ones.
    curl_easy_reset(easy);
    trust = TrustSettings{};
    if (std::optional<std::string> refused = configure()) return refused;
    std::optional<std::string> refused;
    auto set = [&](CURLoption option, const std::optional<std::string>& value) {
        const char* text = value ? value->c_str() : nullptr;
        if (const CURLcode rc = curl_easy_setopt(easy, option, text); rc != CURLE_OK && !refused)
            refused = curl_easy_strerror(rc);
    };
    if (wanted.ca_file) {
        set(CURLOPT_CAINFO, wanted.ca_file);
        set(CURLOPT_PROXY_CAINFO, wanted.ca_file);
    }
    if (wanted.ca_dir || wanted.exclusive) {
        set(CURLOPT_CAPATH, wanted.ca_dir);
        set(CURLOPT_PROXY_CAPATH, wanted.ca_dir);
    }
    if (!refused) trust = wanted;
    return refused;
}

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
    if (const CURLcode rc = global_init_result(); rc != CURLE_OK) creation_failed(curl_easy_strerror(rc));
    Impl& impl = *impl_;
    impl.easy = curl_easy_init();
    if (impl.easy == nullptr) creation_failed(curl_easy_strerror(CURLE_FAILED_INIT));
    impl.multi = curl_multi_init();
    if (impl.multi == nullptr) creation_failed(curl_easy_strerror(CURLE_FAILED_INIT));
    if (std::optional<std::string> refused = impl.configure()) creation_failed(*refused);
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

AttemptResult HttpClient::Impl::attempt(const std::string& url, const std::optional<std::string>& api_key,
                                        const std::string& payload, const TrustSettings& wanted,
                                        BodySink& body_sink, InterruptCheck interrupted_check) {
    if (url.find('\0') != std::string::npos) return TransportFailure{curl_easy_strerror(CURLE_URL_MALFORMAT)};
    if (api_key && !valid_header_value(*api_key))
        return TransportFailure{"Failed to build the request: the API key is not a valid header value"};
    std::optional<HeaderList> headers = build_headers(api_key);
    if (!headers) return TransportFailure{curl_easy_strerror(CURLE_OUT_OF_MEMORY)};

    // An interrupt check that runs while this request is under way may start
    // another call on the same session: that call must not touch the handle.
    if (busy) return TransportFailure{"the session's HTTP client is in use by the request this call interrupted"};
    busy = true;
    struct Release {
        bool& flag;
        ~Release() { flag = false; }
    } release{busy};

    if (std::optional<std::string> refused = use_trust(wanted))
        return TransportFailure{"Failed to set the trusted CA certificates: " + *refused};

    TransferState state;
    state.easy = easy;
    state.body_sink = &body_sink;
    // A 2xx body that this attempt began and does not deliver is dropped.
    struct Discard {
        TransferState& state;
        bool delivered = false;
        ~Discard() {
            if (state.body_begun && !delivered) state.body_sink->discard();
        }
    } discard{state};
    error[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers->get());
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &state);

    std::optional<CURLcode> result;
    std::optional<std::string> loop_error;
    bool timed_out = false;
    bool interrupted = false;
    const Clock::time_point head_deadline = Clock::now() + REQUEST_TIMEOUT;
    Clock::time_point next_signal_check = Clock::now() + SIGNAL_CHECK_INTERVAL;

    if (const CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
        loop_error = curl_multi_strerror(mc);
    } else {
        while (true) {
            int running = 0;
            if (const CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
                loop_error = curl_multi_strerror(mc);
                break;
            }
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
            if (result || running == 0) break;
            const Clock::time_point deadline = state.head_done ? state.body_deadline : head_deadline;
            const Clock::time_point now = Clock::now();
            if (now >= deadline) {
                timed_out = true;
                break;
            }
            if (now >= next_signal_check) {
                next_signal_check = now + SIGNAL_CHECK_INTERVAL;
                if (interrupted_check()) {
                    interrupted = true;
                    break;
                }
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(deadline, next_signal_check) - now);
            const int wait_ms = static_cast<int>(std::max<long long>(left.count(), 1));
            if (const CURLMcode mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr); mc != CURLM_OK) {
                loop_error = curl_multi_strerror(mc);
                break;
            }
        }
        // Removing the handle also aborts a transfer that ran out of time.
        curl_multi_remove_handle(multi, easy);
    }

    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));

    if (interrupted) throw Interrupted{};
    if (state.thrown) std::rethrow_exception(state.thrown);

    const bool completed = result && *result == CURLE_OK;
    // libcurl's own description of why the transfer stopped; a failed
    // certificate check also says which certificates were trusted.
    auto curl_reason = [&]() -> std::string {
        if (loop_error) return *loop_error;
        if (!result) return curl_easy_strerror(CURLE_RECV_ERROR);
        std::string description = error[0] != '\0' ? std::string(error) : curl_easy_strerror(*result);
        while (!description.empty() && (description.back() == '\n' || description.back() == '\r'))
            description.pop_back();
        if (is_certificate_failure(*result)) description += trust_note(trust);
        return description;
    };
    if (!state.head_done && !completed) {
        if (state.failure) return TransportFailure{*state.failure};
        if (timed_out)
            return TransportFailure{"Operation timed out after " + std::to_string(REQUEST_TIMEOUT.count()) +
                                    " milliseconds with no response"};
        if (result && *result == CURLE_OUT_OF_MEMORY && error[0] == '\0' && !loop_error)
            return TransportFailure{header_line_too_long()};
        return TransportFailure{curl_reason()};
    }

    const bool success = state.status >= 200 && state.status <= 299;
    if (!completed) {
        // A body that cannot be read whole: a failed attempt for a 2xx
        // answer, the empty text for any other status.
        if (!success) return Response{state.status, false, std::string()};
        return TransportFailure{state.failure ? *state.failure : timed_out ? body_too_slow() : curl_reason()};
    }
    // A response whose head never ended with an empty line.
    if (!state.head_done && !start_body(state)) return TransportFailure{*state.failure};
    state.decoder->finish(state.sink);
    if (success) {
        discard.delivered = true;
        return Response{state.status, true, std::string()};
    }
    return Response{state.status, false, std::move(state.error_text)};
}

// ---------------------------------------------------------------------------

std::string join_url(std::string_view base_url, std::string_view path) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string url;
    url.reserve(base_url.size() + 1 + path.size());
    url.append(base_url).append("/").append(path);
    return url;
}

std::string status_text(long code) {
    std::string text = std::to_string(code);
    text.push_back(' ');
    const auto* it = std::find_if(std::begin(REASON_PHRASES), std::end(REASON_PHRASES),
                                  [code](const ReasonPhrase& p) { return p.code == code; });
    text.append(it != std::end(REASON_PHRASES) ? it->text : std::string_view("<unknown status code>"));
    return text;
}

void post_json(const HttpClient& client, std::string_view base_url, const std::optional<std::string>& api_key,
               std::string_view path, const json::Value& body, BodySink& body_sink, InterruptCheck interrupted) {
    const std::string url = join_url(base_url, path);
    const std::string payload = json::to_string(body);
    // Read once per call, before anything is sent.
    const TrustSettings trust = read_trust_settings();
    for (std::size_t attempt = 0; attempt < RETRY_DELAYS.size(); ++attempt) {
        const bool last = attempt + 1 == RETRY_DELAYS.size();
        if (interrupted()) throw Interrupted{};
        if (RETRY_DELAYS[attempt].count() != 0 && pause_interrupted(RETRY_DELAYS[attempt], interrupted))
            throw Interrupted{};
        AttemptResult result = client.impl().attempt(url, api_key, payload, trust, body_sink, interrupted);
        if (auto* failure = std::get_if<TransportFailure>(&result)) {
            if (last) throw CallFailed("API Request Failed: " + failure->description);
            continue;
        }
        auto& response = std::get<Response>(result);
        if (response.success) return;
        if (is_retryable(response.status) && !last) continue;
        throw CallFailed("API Error: Status " + status_text(response.status) + " Body " + response.error_body);
    }
    // Not reached: the last attempt always returns or throws.
    throw CallFailed("API Request Failed: no attempt was made");
}

}  // namespace quorlin::hosted
