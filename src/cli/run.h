// `quillvane run`: the daemon in the foreground.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/command_line.h"

namespace qv::cli {

inline constexpr std::uint16_t kDefaultLocalPort = 7780;
inline constexpr std::int64_t kDefaultTerminalDetachedTtlMs = 86'400'000;  // 1440 minutes
inline constexpr std::int64_t kDefaultAcpIdleSuspendMs = 3'600'000;        // 60 minutes

// Settles the mode, configuration, logging and identity, then blocks on the
// mode's daemon future. 0 after an orderly stop, 1 on any failure.
int cmd_run(const std::optional<std::filesystem::path>& config_path, const Run& options);

// Minutes times 60000, saturating at the signed 64-bit maximum; absent gives
// the default.
std::int64_t minutes_to_millis(std::optional<std::uint64_t> minutes, std::int64_t default_ms);

// --local-port, else QUILLVANE_DM_LOCAL_PORT, else 7780.
std::uint16_t resolve_local_port(std::optional<std::uint16_t> local_port_option);

// The relay's origin for a tunnel in front of it: "wss://" → "https://",
// "ws://" → "http://", and no query.
std::string relay_tunnel_origin(std::string_view relay_url);

}  // namespace qv::cli
