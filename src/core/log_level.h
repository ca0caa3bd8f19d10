#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::core::log {

// Ordered by verbosity: an event passes a filter level when it is <= that level.
enum class Level : std::uint8_t { Off, Error, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);

// Case-insensitive "off", "error", "warn", "info", "debug", "trace".
std::optional<Level> parse_level(std::string_view text);

}  // namespace qv::core::log
