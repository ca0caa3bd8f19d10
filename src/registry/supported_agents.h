// The agents this daemon offers and installs, in their display order, and the
// platform key that picks a binary distribution.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::registry {

// The built-in list: parsed once, on first use (safe from any number of
// threads), and kept for the life of the process. A list that is not a JSON
// array of strings is a build fault and ends the program.
const std::vector<std::string>& supported_agent_ids();

// A JSON array of strings, else "registry/supported-agents.json must be a
// JSON array of agent ids".
std::expected<std::vector<std::string>, std::string> parse_supported_agents(std::string_view text);

// The position of the first supported id equal to `id` byte for byte.
std::optional<std::size_t> supported_agent_position(std::string_view id);

// The operating-system word, a hyphen and the processor word of this build:
// "linux-x86_64" or "linux-aarch64".
std::string_view platform_key();

}  // namespace qv::registry
