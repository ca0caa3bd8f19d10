// config.json with its environment overrides, and the relay endpoint choice.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qv::cli {

inline constexpr std::uint16_t kDefaultConfigPort = 7779;
inline constexpr char kDefaultRelayUrl[] = "wss://relay.quillvane.dev/ws/daemon";

// The document stored in config.json (camelCase keys).
struct RawConfig {
  std::string token;
  std::uint16_t port = kDefaultConfigPort;
  std::optional<std::string> relay_url;
  std::optional<std::string> relay_client_url;
  std::optional<std::string> daemon_id;
  std::optional<std::uint64_t> terminal_detached_ttl_minutes;
  std::optional<std::uint64_t> acp_idle_suspend_minutes;
};

// The configuration after config.json and the environment overrides.
struct LoadedConfig : RawConfig {
  std::optional<std::filesystem::path> path;  // the file read, if any
};

struct ConfigError {
  enum class Kind { NotFound, Read, Parse };
  Kind kind;
  std::filesystem::path path;
  std::string detail;  // the system's error text (Read) or the reader's message (Parse)

  std::string message() const;
};

// Reads `config_path` (the --config value) or, without it, config.json in the
// data directory, then applies the QUILLVANE_* overrides. Never writes, logs or
// prints. A missing implicit file is not an error; a missing explicit one is.
std::expected<LoadedConfig, ConfigError> load_config(
    const std::optional<std::filesystem::path>& config_path);

// The relay endpoint: --relay-url, else the configuration's, else the default.
// Empty values are kept as given.
std::string resolve_relay_url(const LoadedConfig& config,
                              const std::optional<std::string>& relay_url_option);

}  // namespace qv::cli
