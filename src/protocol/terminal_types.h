// Terminal records and enumerations as phones see them; their JSON mapping
// is in terminal_types_json.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace qv::protocol {

// Which kind of launch choice started a terminal.
enum class TerminalSource : uint8_t { Shell, Discovered, Recent, Manual };

enum class TerminalStatus : uint8_t { Starting, Running, Exited, Failed };

enum class WorkingDirMode : uint8_t { Selected };

// One terminal of this daemon run.
struct TerminalInfo {
  std::string kind = "terminal";
  std::string id;
  std::string title;
  std::string cwd;
  std::optional<std::string> command;  // written as null when absent
  TerminalSource source = TerminalSource::Manual;
  int64_t created_at = 0;  // Unix epoch milliseconds
  int64_t updated_at = 0;
  TerminalStatus status = TerminalStatus::Starting;
  bool attached = false;
  std::optional<int32_t> exit_code;
  std::optional<std::string> signal;
  std::string host_os;
  uint16_t cols = 80;
  uint16_t rows = 24;
};

// One launchable shell or agent command line.
struct TerminalLaunchOption {
  std::string id;
  std::string label;
  std::optional<std::string> command;  // written as null when absent
  std::vector<std::string> args;
  WorkingDirMode working_dir_mode = WorkingDirMode::Selected;
  TerminalSource source = TerminalSource::Shell;
  std::vector<std::string> platform;
  bool available = false;
  std::optional<int64_t> last_used_at;
  std::optional<uint64_t> use_count;
};

// One recent terminal launch, as kept in the preferences file.
struct RecentLaunch {
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> label;
  int64_t last_used_at = 0;
  uint64_t use_count = 1;
};

json::Json terminal_status_to_json(TerminalStatus v);
json::Json terminal_source_to_json(TerminalSource v);
json::Json terminal_info_to_json(const TerminalInfo& v);
json::Json terminal_launch_option_to_json(const TerminalLaunchOption& v);
json::Json recent_launch_to_json(const RecentLaunch& v);

}  // namespace qv::protocol
