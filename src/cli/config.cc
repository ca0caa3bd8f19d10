#include "cli/config.h"

#include <system_error>

#include "cli/config_dir.h"
#include "core/env.h"
#include "core/files.h"
#include "core/utf8.h"
#include "json/codec.h"

template <>
struct qv::json::Record<qv::cli::RawConfig> {
  using C = qv::cli::RawConfig;
  static constexpr std::string_view name = "RawConfig";
  static constexpr auto fields = std::tuple{
      req("token", &C::token),
      dflt("port", &C::port),
      opt("relayUrl", &C::relay_url),
      opt("relayClientUrl", &C::relay_client_url),
      opt("daemonId", &C::daemon_id),
      opt("terminalDetachedTtlMinutes", &C::terminal_detached_ttl_minutes),
      opt("acpIdleSuspendMinutes", &C::acp_idle_suspend_minutes)};
};

namespace qv::cli {
namespace {

constexpr char kInvalidUtf8[] = "stream did not contain valid UTF-8";

std::expected<LoadedConfig, ConfigError> read_config_file(const std::filesystem::path& path) {
  auto bytes = core::read_file(path);
  if (!bytes) return std::unexpected(ConfigError{ConfigError::Kind::Read, path, bytes.error().os_text()});
  if (!core::is_valid_utf8(*bytes)) {
    return std::unexpected(ConfigError{ConfigError::Kind::Read, path, kInvalidUtf8});
  }
  auto raw = json::read_text<RawConfig>(*bytes);
  if (!raw) return std::unexpected(ConfigError{ConfigError::Kind::Parse, path, raw.error().text()});
  return LoadedConfig{std::move(*raw), path};
}

void apply_env_overrides(LoadedConfig& config) {
  if (auto v = core::env_var("QUILLVANE_TOKEN")) config.token = std::move(*v);
  if (auto v = core::env_var("QUILLVANE_PORT")) {
    if (auto port = core::parse_env_number<std::uint16_t>(*v)) config.port = *port;
  }
  if (auto v = core::env_var("QUILLVANE_RELAY_URL")) config.relay_url = std::move(*v);
  if (auto v = core::env_var("QUILLVANE_RELAY_CLIENT_URL")) config.relay_client_url = std::move(*v);
  if (auto v = core::env_var("QUILLVANE_DAEMON_ID")) config.daemon_id = std::move(*v);
  if (auto v = core::env_var("QUILLVANE_ACP_IDLE_SUSPEND_MINUTES")) {
    if (auto minutes = core::parse_env_number<std::uint64_t>(*v)) {
      config.acp_idle_suspend_minutes = *minutes;
    }
  }
}

}  // namespace

std::string ConfigError::message() const {
  switch (kind) {
    case Kind::NotFound: return "config file not found: " + path.string();
    case Kind::Read: return "failed to read config " + path.string() + ": " + detail;
    case Kind::Parse: return "failed to parse config " + path.string() + ": " + detail;
  }
  return {};
}

std::expected<LoadedConfig, ConfigError> load_config(
    const std::optional<std::filesystem::path>& config_path) {
  LoadedConfig config;
  std::optional<std::filesystem::path> file = config_path;
  if (!file) {
    if (auto dir = config_dir()) file = *dir / "config.json";
  }
  if (file) {
    std::error_code ec;
    (void)std::filesystem::status(*file, ec);
    if (ec) {
      if (config_path) return std::unexpected(ConfigError{ConfigError::Kind::NotFound, *file, {}});
      file.reset();  // no config.json in the data directory is the normal case
    }
  }
  if (file) {
    auto loaded = read_config_file(*file);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    config = std::move(*loaded);
  }
  apply_env_overrides(config);
  return config;
}

std::string resolve_relay_url(const LoadedConfig& config,
                              const std::optional<std::string>& relay_url_option) {
  if (relay_url_option) return *relay_url_option;
  if (config.relay_url) return *config.relay_url;
  return kDefaultRelayUrl;
}

}  // namespace qv::cli
