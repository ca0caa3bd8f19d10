#include "cli/daemon_mode.h"

#include "core/ascii.h"
#include "core/utf8.h"

namespace qv::cli {

std::string_view display(DaemonMode mode) {
  return mode == DaemonMode::Local ? "local" : "relay";
}

std::string DaemonModeError::message() const {
  if (kind == Kind::UnknownMode) {
    return "unknown daemon mode " + detail + "; expected \"local\" or \"relay\"";
  }
  return "conflicting daemon mode: " + detail;
}

std::expected<DaemonMode, DaemonModeError> parse_daemon_mode(std::string_view text) {
  const std::string normalized = core::ascii_lowercase(core::trim_unicode_whitespace(text));
  if (normalized == "relay") return DaemonMode::Relay;
  if (normalized == "local") return DaemonMode::Local;
  return std::unexpected(DaemonModeError{DaemonModeError::Kind::UnknownMode, normalized});
}

std::expected<DaemonMode, DaemonModeError> resolve_daemon_mode(
    const std::optional<std::string>& mode_option, bool local_flag,
    const std::optional<std::string>& env_mode) {
  if (!mode_option) {
    if (local_flag) return DaemonMode::Local;
    if (env_mode) return parse_daemon_mode(*env_mode);
    return DaemonMode::Relay;
  }
  auto mode = parse_daemon_mode(*mode_option);
  if (!mode) return mode;
  if (local_flag && *mode == DaemonMode::Relay) {
    return std::unexpected(DaemonModeError{
        DaemonModeError::Kind::ConflictingMode,
        "--mode " + std::string(display(*mode)) +
            " conflicts with --local; a daemon profile runs in exactly one mode"});
  }
  return mode;
}

}  // namespace qv::cli
