// The native state behind one session object: the parsed scenario, the base
// URL, the optional API key and the HTTP client. Only update_schema changes it.
#pragma once

#include <optional>
#include <string>

#include "hosted_client.hpp"
#include "vibe/schema.hpp"

namespace quorlin::py {

struct SessionState {
    vibe::VibeSchema schema;
    std::string base_url;
    std::optional<std::string> api_key;
    hosted::HttpClient client;
};

}  // namespace quorlin::py
