// The JSON reader on arbitrary bytes. A document it accepts must come back
// equal after writing it and reading the text again, and writing that copy
// must give the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"

using namespace quorlin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const json::ParsedValue first = json::parse_value(text);
    if (!first.value) {
        if (first.error.empty()) std::abort();  // a failure always says why
        return 0;
    }
    const std::string written = json::to_string(*first.value);
    const json::ParsedValue second = json::parse_value(written);
    if (!second.value || !(*second.value == *first.value)) std::abort();
    if (json::to_string(*second.value) != written) std::abort();
    return 0;
}
