/*
 * Sends a JSON value by HTTP POST and returns the answer's body as valid UTF-8, repeating attempts
 * that fail in a way worth retrying. post_json builds the URL and payload once, then calls
 * Impl::attempt, which drives libcurl's multi interface under its own deadlines while on_header
 * and on_body fill a TransferState on the stack. An attempt yields either a Response or a
 * TransportFailure, and post_json alone decides whether to retry, return or throw. The easy
 * handle, multi handle and error buffer are shared by successive attempts, so one client can run
 * only one call at a time.
 */
#include "hosted_client.hpp"

#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <utility>
#include <variant>

#include "errors.hpp"
#include "json/writer.hpp"

namespace quorlin::hosted {

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// libcurl set-up

CURLcode global_init_result() {
    // The outcome is kept for the life of the process: later clients get the same code, and a
    // failed initialisation is not tried again. Reading result after call_once needs no lock,
    // because call_once makes the write visible to every thread that returns from it.
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

[[noreturn]] void creation_failed(std::string_view description) {
    throw py::RuntimeError("Failed to create HTTP client: " + std::string(description));
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// ---------------------------------------------------------------------------
// Reason phrases

struct ReasonPhrase {
    // status_text searches the table from front to back and takes the first match, so the order of
    // the rows does not matter to the result.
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

// post_json tests 2xx before calling this, so it only sorts the remaining statuses: 503 is tried
// again, while 404 or an unfollowed 302 ends the call at once.
bool is_retryable(long code) { return code == 408 || code == 429 || (code >= 500 && code <= 599); }

// ---------------------------------------------------------------------------
// Body decoding

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Strips only spaces and tabs. The result is a view into the same storage, so it lives no longer
// than the caller's text.
std::string_view trim(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// The charset parameter of a Content-Type value, if any.
std::optional<std::string_view> charset_of(std::string_view content_type) {
    // Everything before the first semicolon is the media type and is skipped. Each round cuts off
    // what has been read and looks for the next semicolon, so a continue moves on to the next
    // parameter. For 'text/plain; a=b; Charset="latin1"' the first round sees a=b and goes on, and
    // the second returns latin1 without its quotes. The first charset parameter found decides, and
    // the returned view points into the argument's storage.
    std::size_t semicolon = content_type.find(';');
    while (semicolon != std::string_view::npos) {
        content_type.remove_prefix(semicolon + 1);
        semicolon = content_type.find(';');
        std::string_view param = trim(content_type.substr(0, semicolon));
        std::size_t eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        if (!equals_ignoring_case(trim(param.substr(0, eq)), "charset")) continue;
        std::string_view value = trim(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // An empty charset counts as none, so decode_body treats the body as UTF-8.
        if (value.empty()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

// Valid UTF-8 copied through; each maximal invalid subpart becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // need is the number of continuation bytes the lead byte calls for, and lo and hi bound
        // the first of them. The narrowed bounds shut out overlong forms (after E0 and F0),
        // surrogates (after ED) and values above U+10FFFF (after F4).
        int need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b == 0xE0) {
            need = 2, lo = 0xA0;
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            need = 2;
        } else if (b == 0xED) {
            need = 2, hi = 0x9F;
        } else if (b == 0xF0) {
            need = 3, lo = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            need = 3;
        } else if (b == 0xF4) {
            need = 3, hi = 0x8F;
        } else {
            // Bytes 80 to C1 and F5 to FF can never begin a character, so each is replaced on its
            // own.
            out.append(REPLACEMENT);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        int have = 0;
        while (have < need && j < n) {
            const auto c = static_cast<unsigned char>(bytes[j]);
            if (c < lo || c > hi) break;
            // Only the first continuation byte has a narrowed range; the later ones may be
            // anything from 80 to BF.
            lo = 0x80, hi = 0xBF;
            ++have, ++j;
        }
        if (have == need)
            out.append(bytes.substr(i, j - i));
        else
            out.append(REPLACEMENT);
        // The byte that broke the sequence is not consumed but examined again as a possible start.
        // For E2 82 41, E2 needs two more bytes, 82 fits and 41 does not, so E2 82 becomes one
        // U+FFFD and 41 is then copied as "A". A sequence cut off by the end of the input is also
        // replaced once.
        i = j;
    }
    return out;
}

// A charset name that is safe to hand to iconv_open: no option suffixes.
bool plausible_charset_name(std::string_view name) {
    // The slash is not among the accepted characters, so a name such as "latin1//TRANSLIT" is
    // refused. A NUL is refused too, which means c_str() later passes the whole name to
    // iconv_open.
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_' || c == '.' || c == ':';
    });
}

// Returns nullopt only when iconv does not know the charset. Malformed input never fails the
// conversion; it leaves U+FFFD in the output instead.
std::optional<std::string> iconv_to_utf8(std::string_view bytes, const std::string& charset) {
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    // A UTF-8 character takes at most four bytes, so one pass normally has room for everything.
    // The extra 16 keep the buffer from being empty when there is no input.
    std::string chunk(4 * bytes.size() + 16, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    auto flush_chunk = [&](char* end) { out.append(chunk.data(), static_cast<std::size_t>(end - chunk.data())); };
    while (true) {
        char* dst = chunk.data();
        std::size_t dst_left = chunk.size();
        // With no input left, null pointers ask iconv to return to its initial state rather than
        // convert. This covers an empty body as well as a bad byte at the very end.
        const std::size_t rc = iconv(cd, in_left ? &in : nullptr, in_left ? &in_left : nullptr, &dst, &dst_left);
        flush_chunk(dst);
        if (rc != static_cast<std::size_t>(-1)) {
            if (in_left == 0) {
                // Flush any shift state.
                dst = chunk.data();
                dst_left = chunk.size();
                iconv(cd, nullptr, nullptr, &dst, &dst_left);
                flush_chunk(dst);
                break;
            }
            continue;
        }
        // The buffer was full. Its content has already been appended and iconv has advanced in and
        // in_left, so the next round carries on from there with an empty buffer.
        if (errno == E2BIG) continue;
        if (errno == EILSEQ && in_left > 0) {
            out.append(REPLACEMENT);
            // Steps over one byte, so each round shortens the input and the loop must end. The
            // iconv call after it resets the shift state, which can no longer be relied on after a
            // bad sequence.
            ++in, --in_left;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            continue;
        }
        // EINVAL: an incomplete sequence ends the input.
        out.append(REPLACEMENT);
        // What came before the incomplete sequence is already in out. For the UTF-16LE bytes 41 00
        // 42 the result is "A" followed by one U+FFFD.
        break;
    }
    iconv_close(cd);
    return out;
}

// ---------------------------------------------------------------------------
// Pauses

void pause_for(std::chrono::milliseconds delay) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The sum may pass one second, and clock_nanosleep rejects a tv_nsec of 1,000,000,000 or more,
    // so the excess is carried into tv_sec. With tv_nsec at 900,000,000 and a delay of 200 ms the
    // total is 1,100,000,000: one second is carried and 100,000,000 remain.
    const auto total_ns = static_cast<long long>(deadline.tv_nsec) + delay.count() * 1'000'000LL;
    deadline.tv_sec += static_cast<time_t>(total_ns / 1'000'000'000LL);
    deadline.tv_nsec = static_cast<long>(total_ns % 1'000'000'000LL);
    // An absolute deadline makes an interrupted sleep resume for the remaining time.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

// ---------------------------------------------------------------------------
// One attempt

struct TransferState {
    // on_header needs the handle to ask for the status code while the transfer is still running.
    CURL* easy = nullptr;
    std::string body;
    // Set when the blank line after a final, non-1xx head arrives. From then on the loop in
    // attempt uses body_deadline, which holds no useful value before that.
    bool head_done = false;
    Clock::time_point body_deadline{};
};

// libcurl aborts a transfer when this returns anything but the size it was given, so the full size
// is reported even when user is null and the bytes are dropped.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    const std::size_t n = size * count;
    if (user != nullptr) static_cast<TransferState*>(user)->body.append(data, n);
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    const std::size_t n = size * count;
    auto* state = static_cast<TransferState*>(user);
    // Header lines can also come after the body, as trailers; returning early keeps them from
    // moving body_deadline.
    if (state == nullptr || state->head_done) return n;
    const std::string_view line(data, n);
    if (line == "\r\n" || line == "\n") {
        // libcurl hands over one header line per call, and the empty one closes a head. After a
        // 103 the code is in the 1xx range and nothing is set; the empty line after the following
        // 200 then starts the body's time.
        long code = 0;
        curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &code);
        // An interim 1xx head is followed by the real one.
        if (code < 100 || code >= 200) {
            state->head_done = true;
            state->body_deadline = Clock::now() + REQUEST_TIMEOUT;
        }
    }
    return n;
}

// An answer from the server, whatever its status. post_json judges the status.
struct Response {
    long status;
    std::string body;
};

// An attempt that produced no usable answer. The description carries no prefix, since post_json
// puts "API Request Failed: " in front when it gives up.
struct TransportFailure {
    std::string description;
};

using AttemptResult = std::variant<Response, TransportFailure>;

// A line break inside the value would end the header and start another one, and a NUL would cut
// the line short at c_str(), so control characters other than tab are refused. Bytes from 80
// upwards pass.
bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        // Where char is signed, bytes from 80 upwards are negative and would wrongly count as
        // below 0x20 without this cast.
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7F;
    });
}

// Returns nullopt when libcurl runs out of memory. The caller must keep the list alive until the
// transfer is over, because libcurl stores only the pointer.
std::optional<HeaderList> build_headers(const std::optional<std::string>& api_key) {
    HeaderList list;
    auto add = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        // On failure the old list is untouched and still owned by list, which frees it on return.
        if (grown == nullptr) return false;
        // Appending to a non-empty list returns the same head pointer. Calling reset without
        // releasing first would free the very list it is about to own.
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

}  // namespace

// ---------------------------------------------------------------------------

struct HttpClient::Impl {
    CURL* easy = nullptr;
    // Holds the connection pool, so a later attempt can reuse an open connection.
    CURLM* multi = nullptr;
    // libcurl keeps a pointer to this buffer. It stays valid when an HttpClient is moved, because
    // the move hands over the pointer to Impl and not Impl itself.
    char error[CURL_ERROR_SIZE] = {};

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        // The easy handle is cleaned up before the multi handle, the order libcurl asks for.
        // Either may still be null when the constructor threw part-way.
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
    }

    AttemptResult attempt(const std::string& url, const std::optional<std::string>& api_key,
                          const std::string& payload);
};

// Global initialisation comes before the first handle. If a later step throws, impl_ is already a
// complete member, so its destructor frees whatever handles exist.
HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
    if (const CURLcode rc = global_init_result(); rc != CURLE_OK) creation_failed(curl_easy_strerror(rc));
    Impl& impl = *impl_;
    impl.easy = curl_easy_init();
    if (impl.easy == nullptr) creation_failed(curl_easy_strerror(CURLE_FAILED_INIT));
    impl.multi = curl_multi_init();
    if (impl.multi == nullptr) creation_failed(curl_easy_strerror(CURLE_FAILED_INIT));

    // curl_easy_setopt is variadic, so each value must have exactly the type the option expects,
    // for example 1L and not 1. CURLOPT_QUICK_EXIT is set without this helper, so a libcurl that
    // refuses it still gives a working client.
    auto set = [&](CURLoption option, auto value) {
        if (const CURLcode rc = curl_easy_setopt(impl.easy, option, value); rc != CURLE_OK)
            creation_failed(curl_easy_strerror(rc));
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, impl.error);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_VERBOSE, 0L);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    // Do not wait for a pending name lookup when a timed-out transfer is dropped.
    curl_easy_setopt(impl.easy, CURLOPT_QUICK_EXIT, 1L);
}

// Defaulted here and not in the header because unique_ptr can destroy an Impl only where the type
// is complete. A moved-from client holds no Impl, so impl() must not be called on it.
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

AttemptResult HttpClient::Impl::attempt(const std::string& url, const std::optional<std::string>& api_key,
                                        const std::string& payload) {
    // libcurl takes the URL as a C string, and a NUL inside would silently shorten it to a
    // different address.
    if (url.find('\0') != std::string::npos) return TransportFailure{curl_easy_strerror(CURLE_URL_MALFORMAT)};
    if (api_key && !valid_header_value(*api_key))
        return TransportFailure{"Failed to build the request: the API key is not a valid header value"};
    std::optional<HeaderList> headers = build_headers(api_key);
    if (!headers) return TransportFailure{curl_easy_strerror(CURLE_OUT_OF_MEMORY)};

    // libcurl receives pointers to state, payload and headers without copying them. All three must
    // outlive the transfer, and the pointers are cleared below before this function returns.
    TransferState state;
    state.easy = easy;
    // The buffer survives from one attempt to the next; clearing it keeps an old message from
    // being reported for a new failure.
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
    // Fixed once, before the loop, so wake-ups with no progress do not extend it. The body's time
    // starts only when the head is complete, so an attempt can last nearly 7 s in all.
    const Clock::time_point head_deadline = Clock::now() + REQUEST_TIMEOUT;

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
            // The queue is read until empty, and only the completion message of this handle sets
            // result.
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
            // A transfer can stop running without a completion message; result then stays empty
            // and is handled after the loop.
            if (result || running == 0) break;
            const Clock::time_point deadline = state.head_done ? state.body_deadline : head_deadline;
            const Clock::time_point now = Clock::now();
            if (now >= deadline) {
                timed_out = true;
                break;
            }
            // Rounded up so that a remainder below one millisecond waits 1 ms instead of 0, which
            // would make the loop spin until the deadline. Waits are capped at one second: with
            // 3500 ms left, the poll returns after at most 1000 and the deadline is checked again.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            const int wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
            if (const CURLMcode mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr); mc != CURLM_OK) {
                loop_error = curl_multi_strerror(mc);
                break;
            }
        }
        // Removing the handle also aborts a transfer that ran out of time.
        curl_multi_remove_handle(multi, easy);
    }

    // The handle outlives this call, while the header list, payload and state do not. Clearing the
    // pointers keeps the handle from holding dangling ones.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));

    const bool completed = result && *result == CURLE_OK;
    if (!state.head_done && !completed) {
        if (timed_out)
            return TransportFailure{"Operation timed out after " + std::to_string(REQUEST_TIMEOUT.count()) +
                                    " milliseconds with no response"};
        if (loop_error) return TransportFailure{*loop_error};
        if (!result) return TransportFailure{curl_easy_strerror(CURLE_RECV_ERROR)};
        // The error buffer is more specific than the generic text for the code but may be empty,
        // in which case the generic text is used.
        std::string description = error[0] != '\0' ? std::string(error) : curl_easy_strerror(*result);
        while (!description.empty() && (description.back() == '\n' || description.back() == '\r'))
            description.pop_back();
        return TransportFailure{std::move(description)};
    }

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (!completed) return Response{status, std::string()};
    // The string belongs to libcurl and stays valid only until the handle is used again, so it is
    // decoded before returning.
    const char* content_type = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &content_type);
    std::optional<std::string_view> type;
    if (content_type != nullptr) type = std::string_view(content_type);
    return Response{status, decode_body(state.body, type)};
}

// ---------------------------------------------------------------------------

std::string join_url(std::string_view base_url, std::string_view path) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // All slashes at the joint are dropped and exactly one is put back: "base//" and "/v1/run"
    // give "base/v1/run", and an empty path gives "base/".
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

// UTF-8 is assumed when the type, the charset or a plausible name is absent. Otherwise iconv
// converts first: under iso-8859-1 the byte E9 becomes C3 A9, which the final utf8_lossy leaves
// unchanged. Whichever way is taken, the result is valid UTF-8.
std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type) {
    const std::optional<std::string_view> charset = content_type ? charset_of(*content_type) : std::nullopt;
    if (!charset || equals_ignoring_case(*charset, "utf-8") || equals_ignoring_case(*charset, "utf8") ||
        !plausible_charset_name(*charset))
        return utf8_lossy(bytes);
    std::optional<std::string> decoded = iconv_to_utf8(bytes, std::string(*charset));
    // An unknown charset falls back to UTF-8; the result is checked once more either way.
    return utf8_lossy(decoded ? *decoded : bytes);
}

// The client is const here, yet each attempt changes the handles behind impl(), so const does not
// make concurrent calls on one client possible.
std::string post_json(const HttpClient& client, std::string_view base_url,
                      const std::optional<std::string>& api_key, std::string_view path,
                      const json::Value& body) {
    const std::string url = join_url(base_url, path);
    // Serialised once, so every attempt sends identical bytes.
    const std::string payload = json::to_string(body);
    for (std::size_t attempt = 0; attempt < RETRY_DELAYS.size(); ++attempt) {
        const bool last = attempt + 1 == RETRY_DELAYS.size();
        // The pause comes before its attempt, so no time is spent waiting after the last one
        // fails.
        if (RETRY_DELAYS[attempt].count() != 0) pause_for(RETRY_DELAYS[attempt]);
        AttemptResult result = client.impl().attempt(url, api_key, payload);
        if (auto* failure = std::get_if<TransportFailure>(&result)) {
            if (last) throw py::RuntimeError("API Request Failed: " + failure->description);
            continue;
        }
        auto& response = std::get<Response>(result);
        // response is a reference into result, so without the move the body would be copied.
        if (response.status >= 200 && response.status <= 299) return std::move(response.body);
        if (is_retryable(response.status) && !last) continue;
        // Reached at once for a status not worth retrying, and for a retryable one only on the
        // last attempt. After three 503 answers the message carries the status and body of the
        // third.
        throw py::RuntimeError("API Error: Status " + status_text(response.status) + " Body " + response.body);
    }
    // Not reached: the last attempt always returns or throws.
    throw py::RuntimeError("API Request Failed: no attempt was made");
}

}  // namespace quorlin::hosted
