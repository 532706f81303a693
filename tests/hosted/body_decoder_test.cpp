#include "body_decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::hosted {
namespace {

// Decodes `bytes` handed over in pieces that end at the given offsets.
std::string decode_in_pieces(std::optional<std::string_view> content_type, std::string_view bytes,
                             const std::vector<std::size_t>& cuts) {
    std::string text;
    const BodyDecoder::Sink sink = [&text](std::string_view piece) { text.append(piece); };
    BodyDecoder decoder(content_type);
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        decoder.feed(bytes.substr(from, cut - from), sink);
        from = cut;
    }
    decoder.feed(bytes.substr(from), sink);
    decoder.finish(sink);
    return text;
}

struct Case {
    const char* content_type;  // nullptr: no Content-Type
    std::string_view bytes;
    std::string_view text;
};

// Whole characters, invalid bytes and a cut-off last character in several charsets.
const Case CASES[] = {
    {nullptr, "caf\xC3\xA9 \xE2\x82\xAC\xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC\xF0\x9F\x98\x80"},
    // Each maximal invalid subpart is one U+FFFD; a surrogate and an overlong form are not characters.
    {nullptr, "a\xFF" "b\xE2\x82" "c\xED\xA0\x80" "d\xC0\x80" "e\xF0\x9F\x98",
     "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "d\xEF\xBF\xBD\xEF\xBF\xBD"
     "e\xEF\xBF\xBD"},
    {"text/plain; charset=UTF-8", "\xE2\x82", "\xEF\xBF\xBD"},
    {"text/plain; charset=iso-8859-1", "caf\xE9 \xFF", "caf\xC3\xA9 \xC3\xBF"},
    {"text/plain; charset=latin1", "\x80", "\xC2\x80"},
    {"text/plain; charset=US-ASCII", "ok\x80\xFF!", "ok\xEF\xBF\xBD\xEF\xBF\xBD!"},
    {"application/json; charset=\"utf-16le\"", std::string_view("h\0\xE9\0=\xD8\0\xDE", 8),
     "h\xC3\xA9\xF0\x9F\x98\x80"},
    // An odd byte at the end of UTF-16 is an incomplete character.
    {"text/plain; charset=utf-16le", std::string_view("h\0i", 3), "h\xEF\xBF\xBD"},
    {"text/plain; charset=Shift_JIS", "\x83\x41\x8A\xBF", "\xE3\x82\xA2\xE6\xBC\xA2"},
    {"text/plain; charset=no-such-charset", "caf\xC3\xA9", "caf\xC3\xA9"},
    {"text/plain; charset=utf-8//IGNORE", "\xFF", "\xEF\xBF\xBD"},
    {nullptr, "", ""},
};

TEST(BodyDecoder, DecodesWholeBodies) {
    for (const Case& c : CASES) {
        std::optional<std::string_view> type;
        if (c.content_type != nullptr) type = c.content_type;
        EXPECT_EQ(decode_in_pieces(type, c.bytes, {}), c.text) << (c.content_type ? c.content_type : "-");
    }
}

TEST(BodyDecoder, PieceEdgesDoNotChangeTheText) {
    for (const Case& c : CASES) {
        std::optional<std::string_view> type;
        if (c.content_type != nullptr) type = c.content_type;
        // One cut at every offset, then every byte as a piece of its own.
        for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut)
            EXPECT_EQ(decode_in_pieces(type, c.bytes, {cut}), c.text) << "cut at " << cut;
        std::vector<std::size_t> every;
        for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) every.push_back(cut);
        EXPECT_EQ(decode_in_pieces(type, c.bytes, every), c.text) << "byte by byte";
    }
}

TEST(BodyDecoder, HandsOutWholeCharactersInBoundedPieces) {
    // 300 000 copies of one character, fed in pieces of 50 000 bytes.
    struct Long {
        std::optional<std::string_view> content_type;
        std::string_view unit;
        std::string_view text;
    };
    const Long cases[] = {
        {std::nullopt, "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"text/plain; charset=utf-16le", "\xAC\x20", "\xE2\x82\xAC"},
        {"text/plain; charset=iso-8859-1", "\xE9", "\xC3\xA9"},
    };
    for (const Long& c : cases) {
        std::string bytes, expected;
        for (int i = 0; i < 300'000; ++i) bytes.append(c.unit), expected.append(c.text);
        std::size_t largest = 0;
        std::string text;
        const BodyDecoder::Sink sink = [&](std::string_view piece) {
            EXPECT_EQ(piece.size() % c.text.size(), 0U);
            largest = std::max(largest, piece.size());
            text.append(piece);
        };
        BodyDecoder decoder(c.content_type);
        for (std::size_t from = 0; from < bytes.size(); from += 50'000)
            decoder.feed(std::string_view(bytes).substr(from, 50'000), sink);
        decoder.finish(sink);
        EXPECT_EQ(text, expected) << c.text;
        EXPECT_LT(largest, 200'000U);
    }
}

}  // namespace
}  // namespace quorlin::hosted
