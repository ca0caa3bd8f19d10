// Start at login: the daemon as a systemd user service, driven through
// `systemctl --user`, or, when no user manager can take it, one detached
// background process logging to daemon.log in the data directory.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qv::service {

inline constexpr char kDaemonLogName[] = "daemon.log";

struct StartedService {
  std::string label;
};
struct StartedDetached {
  pid_t pid = -1;
};
using StartedDaemon = std::variant<StartedService, StartedDetached>;

struct ServiceState {
  std::string label;
  bool enabled = false;
};

// Writes the unit (0600), reloads, enables and starts it. When any of that
// fails (a failed enable also removes the file), rolls back with
// stop_service and starts the daemon detached instead; only a failure of
// that is returned ("home directory unavailable" without a data directory).
std::expected<StartedDaemon, std::string> install_and_start(const std::filesystem::path& executable, bool local,
                                                            const std::vector<std::string>& daemon_args,
                                                            const std::optional<std::filesystem::path>& data_dir);

// Stops and disables an enabled unit: its label; nothing when there is no
// unit or it is already disabled. Only the disable failure is an error.
std::expected<std::optional<std::string>, std::string> stop_service();

// Stops, disables and removes the unit (a disabled one too): its label;
// nothing when there is none.
std::expected<std::optional<std::string>, std::string> uninstall_service();

// Nothing when no unit is known to the user manager (or it cannot be asked).
std::optional<ServiceState> service_status();

// The process the user manager runs for the unit: 0 when it runs none (it
// has ended, or was never started); nothing when it cannot be asked.
std::optional<pid_t> service_main_pid();

std::optional<std::filesystem::path> daemon_log_path(const std::optional<std::filesystem::path>& data_dir);

}  // namespace qv::service
