#include "body_decoder.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace quorlin::hosted {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
// Decoded text is handed to the sink in pieces of about this size.
constexpr std::size_t SINK_PIECE = 64 * 1024;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return equals_ignoring_case(name, n); });
}

std::string_view trim(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// The charset parameter of a Content-Type value, if any.
std::optional<std::string_view> charset_of(std::string_view content_type) {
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
        if (value.empty()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

// A charset name that is safe to hand to iconv_open: no option suffixes.
bool plausible_charset_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_' || c == '.' || c == ':';
    });
}

bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// Appends the text of `bytes` to `out`: valid UTF-8 is copied through and
// each maximal invalid subpart becomes U+FFFD. Returns how many bytes were
// used: unless `last`, a sequence that is valid so far but cut off by the
// end of `bytes` is left for the next piece.
std::size_t append_utf8_lossy(std::string_view bytes, bool last, std::string& out) {
    const std::size_t start = out.size();
    // At most three output bytes per input byte (one U+FFFD each).
    out.resize(start + 3 * bytes.size());
    char* dst = out.data() + start;
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    auto copy = [&](std::size_t from, std::size_t to) { dst = std::copy(bytes.data() + from, bytes.data() + to, dst); };
    auto replace = [&] { dst = std::copy(REPLACEMENT.begin(), REPLACEMENT.end(), dst); };
    while (i < n) {
        if (is_ascii(bytes[i])) {
            const auto run_end = std::find_if_not(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end(), is_ascii);
            const auto j = static_cast<std::size_t>(run_end - bytes.begin());
            copy(i, j);
            i = j;
            continue;
        }
        const auto b = static_cast<unsigned char>(bytes[i]);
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
            replace();
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        int have = 0;
        while (have < need && j < n) {
            const auto c = static_cast<unsigned char>(bytes[j]);
            if (c < lo || c > hi) break;
            lo = 0x80, hi = 0xBF;
            ++have, ++j;
        }
        if (have == need) {
            copy(i, j);
        } else if (j == n && !last) {
            out.resize(static_cast<std::size_t>(dst - out.data()));
            return i;
        } else {
            replace();
        }
        i = j;
    }
    out.resize(static_cast<std::size_t>(dst - out.data()));
    return n;
}

// Appends `bytes` with every byte outside ASCII turned into its two-byte
// UTF-8 form (Latin-1) or into U+FFFD (ASCII).
void append_single_byte(std::string_view bytes, bool latin1, std::string& out) {
    const std::size_t start = out.size();
    out.resize(start + 3 * bytes.size());
    char* dst = out.data() + start;
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            *dst++ = c;
        } else if (latin1) {
            *dst++ = static_cast<char>(0xC0 | (b >> 6));
            *dst++ = static_cast<char>(0x80 | (b & 0x3F));
        } else {
            dst = std::copy(REPLACEMENT.begin(), REPLACEMENT.end(), dst);
        }
    }
    out.resize(static_cast<std::size_t>(dst - out.data()));
}

void hand_out(std::string& out, const BodyDecoder::Sink& sink, bool all) {
    if (out.empty() || (!all && out.size() < SINK_PIECE)) return;
    sink(out);
    out.clear();
}

}  // namespace

BodyDecoder::BodyDecoder(std::optional<std::string_view> content_type) {
    const std::optional<std::string_view> charset = content_type ? charset_of(*content_type) : std::nullopt;
    if (!charset || is_one_of(*charset, {"utf-8", "utf8"}) || !plausible_charset_name(*charset)) return;
    // Two common single-byte charsets are decoded here; they give what iconv gives.
    if (is_one_of(*charset, {"us-ascii", "ascii"})) {
        method_ = Method::Ascii;
        return;
    }
    if (is_one_of(*charset, {"iso-8859-1", "iso8859-1", "iso_8859-1", "latin1"})) {
        method_ = Method::Latin1;
        return;
    }
    iconv_ = iconv_open("UTF-8", std::string(*charset).c_str());
    // An unknown charset falls back to UTF-8.
    if (iconv_ != reinterpret_cast<iconv_t>(-1)) method_ = Method::Iconv;
}

BodyDecoder::~BodyDecoder() {
    if (iconv_ != reinterpret_cast<iconv_t>(-1)) iconv_close(iconv_);
}

void BodyDecoder::feed(std::string_view bytes, const Sink& sink) {
    switch (method_) {
    case Method::Utf8:
        if (pending_.empty()) {
            const std::size_t used = append_utf8_lossy(bytes, false, out_);
            pending_.assign(bytes.substr(used));
        } else {
            std::string joined = std::exchange(pending_, {});
            joined.append(bytes);
            const std::size_t used = append_utf8_lossy(joined, false, out_);
            pending_.assign(joined, used);
        }
        break;
    case Method::Ascii:
        append_single_byte(bytes, false, out_);
        break;
    case Method::Latin1:
        append_single_byte(bytes, true, out_);
        break;
    case Method::Iconv:
        feed_iconv(bytes, false, sink);
        break;
    }
    hand_out(out_, sink, false);
}

void BodyDecoder::finish(const Sink& sink) {
    if (method_ == Method::Utf8) {
        append_utf8_lossy(std::exchange(pending_, {}), true, out_);
    } else if (method_ == Method::Iconv && !ended_) {
        if (!pending_.empty()) feed_iconv({}, true, sink);
        if (!ended_) {
            // Flush any shift state.
            converted_.resize(SINK_PIECE);
            char* dst = converted_.data();
            std::size_t dst_left = converted_.size();
            iconv(iconv_, nullptr, nullptr, &dst, &dst_left);
            append_utf8_lossy(std::string_view(converted_.data(), converted_.size() - dst_left), true, out_);
        }
    }
    hand_out(out_, sink, true);
}

void BodyDecoder::feed_iconv(std::string_view bytes, bool last, const Sink& sink) {
    if (ended_) return;
    std::string joined;
    if (!pending_.empty()) {
        joined = std::exchange(pending_, {});
        joined.append(bytes);
        bytes = joined;
    }
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    converted_.resize(SINK_PIECE);
    while (in_left > 0) {
        char* dst = converted_.data();
        std::size_t dst_left = converted_.size();
        const std::size_t rc = iconv(iconv_, &in, &in_left, &dst, &dst_left);
        const int error = errno;
        // iconv writes whole characters; the result is checked once more all the same.
        append_utf8_lossy(std::string_view(converted_.data(), converted_.size() - dst_left), true, out_);
        hand_out(out_, sink, false);
        if (rc != static_cast<std::size_t>(-1) || error == E2BIG) continue;
        if (error == EILSEQ) {
            out_.append(REPLACEMENT);
            ++in, --in_left;
            iconv(iconv_, nullptr, nullptr, nullptr, nullptr);
            continue;
        }
        if (error == EINVAL && !last) {
            // A character cut off by the end of this piece: wait for the rest.
            pending_.assign(in, in_left);
            return;
        }
        // An incomplete sequence at the very end ends the text.
        out_.append(REPLACEMENT);
        ended_ = true;
        return;
    }
}

}  // namespace quorlin::hosted
