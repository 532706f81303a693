// The scenario reader and the checks run on what it accepts. A scenario it
// accepts is validated and measured, and writing it back gives a document
// that reads again into a scenario that writes the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/writer.hpp"
#include "vibe/schema.hpp"
#include "vibe/validation.hpp"

using namespace quorlin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const vibe::ParseResult parsed = vibe::parse_schema(text);
    if (!parsed.schema) {
        if (parsed.error.empty()) std::abort();
        return 0;
    }
    const vibe::VibeSchema& schema = *parsed.schema;
    (void)vibe::schema_volume_measures(schema);
    if (const auto message = vibe::validate_schema(schema); message && message->empty()) std::abort();

    const std::string written = json::to_string(vibe::write_schema(schema));
    const vibe::ParseResult again = vibe::parse_schema(written);
    if (!again.schema) std::abort();
    if (json::to_string(vibe::write_schema(*again.schema)) != written) std::abort();
    return 0;
}
