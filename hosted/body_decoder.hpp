// Response body text: the body bytes decoded to UTF-8 by the charset named in
// the Content-Type (UTF-8 when none is named or the name is unknown); bytes
// that cannot be decoded become U+FFFD. The decoder takes the body piece by
// piece as it arrives and hands out whole characters, so a body of any size
// is decoded with a small, fixed amount of working memory.
#pragma once

#include <iconv.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::hosted {

class BodyDecoder {
public:
    // Receives decoded UTF-8 text; every call holds whole characters.
    using Sink = std::function<void(std::string_view)>;

    explicit BodyDecoder(std::optional<std::string_view> content_type);
    ~BodyDecoder();
    BodyDecoder(const BodyDecoder&) = delete;
    BodyDecoder& operator=(const BodyDecoder&) = delete;

    // The next bytes of the body; a character may be split across calls.
    void feed(std::string_view bytes, const Sink& sink);
    // The end of the body: an incomplete last character becomes U+FFFD.
    void finish(const Sink& sink);

private:
    enum class Method { Utf8, Ascii, Latin1, Iconv };

    void feed_iconv(std::string_view bytes, bool last, const Sink& sink);

    Method method_ = Method::Utf8;
    iconv_t iconv_ = reinterpret_cast<iconv_t>(-1);  // open when method_ is Iconv
    std::string pending_;    // the start of a character split across pieces
    std::string out_;        // decoded text not yet handed out
    std::string converted_;  // iconv output before its final check
    bool ended_ = false;     // an undecodable tail ended the text early
};

}  // namespace quorlin::hosted
