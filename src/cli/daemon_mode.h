// Relay or local: the one mode a daemon run serves in.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qv::cli {

enum class DaemonMode { Relay, Local };

std::string_view display(DaemonMode mode);  // "relay", "local"

struct DaemonModeError {
  enum class Kind { UnknownMode, ConflictingMode };
  Kind kind;
  std::string detail;  // the trimmed, lower-cased text (UnknownMode) or the conflict message

  std::string message() const;
};

// Trims Unicode white space and lower-cases ASCII: "relay" or "local".
std::expected<DaemonMode, DaemonModeError> parse_daemon_mode(std::string_view text);

// --mode, else --local, else QUILLVANE_DM_MODE (env_mode), else relay;
// --mode relay together with --local is a conflict.
std::expected<DaemonMode, DaemonModeError> resolve_daemon_mode(
    const std::optional<std::string>& mode_option, bool local_flag,
    const std::optional<std::string>& env_mode);

}  // namespace qv::cli
