// The commands that manage the user's background daemon: start, stop,
// status, uninstall, and the first-run onboarding of a bare `quillvane`.
// Each prints its own messages and returns the exit code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/start_options.h"
#include "json/json.h"
#include "protocol/wire_event.h"
#include "service/start_at_login.h"

namespace qv::cli {

int cmd_start(const StartOptions& options);
int cmd_stop();
int cmd_status(const std::optional<std::filesystem::path>& config_path, bool json, bool check_update);
int cmd_uninstall(bool yes, bool keep_config);
// The first-run walkthrough of a bare `quillvane` in an interactive console.
int run_onboarding();
// Installs the release the channel's manifest names (`check`: only tells)
// and restarts a running daemon in its mode.
int cmd_update(bool check, const std::optional<std::string>& channel);

// What `status` shows, gathered.
struct StatusFacts {
  std::optional<protocol::wire_event::Status> daemon;  // none: no daemon answered
  std::uint64_t store_phones = 0;                       // used without a daemon
  std::string effective_relay_url;
  bool relay_url_is_default = true;
  std::string config_source;  // "file:{path}" or "defaults"
  std::optional<service::ServiceState> autostart;
};

// The `status --json` object; the keys only a daemon fills are left out
// without one.
json::Json status_report(const StatusFacts& facts);
// The summary block of `status`, without the update notice.
std::string status_summary(const StatusFacts& facts);
// "59s", "1m", "59m", "1h 0m", "2h 2m".
std::string uptime_text(std::uint64_t secs);

// The data directory's local_ipc.json, where a running daemon is found.
std::optional<std::filesystem::path> local_ipc_path();
// The number of paired devices in the store; 0 when it cannot be opened.
std::uint64_t store_phone_count();
// One line of standard input, trimmed, ASCII letters lower-cased; none at
// the end of input or on a read error.
std::optional<std::string> read_answer();
// The program's own path as resolved at start-up; a file replaced since
// (" (deleted)" appended by the kernel) is named by its original path when
// that exists again.
std::optional<std::filesystem::path> installed_executable_path();

}  // namespace qv::cli
