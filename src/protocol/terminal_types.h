// Terminal records and enumerations as phones see them, with their JSON mappings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/codec.h"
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

namespace qv::json {

template <>
struct EnumNames<protocol::TerminalSource> {
  static constexpr std::array<std::string_view, 4> names = {"shell", "discovered", "recent", "manual"};
};
template <>
struct EnumNames<protocol::TerminalStatus> {
  static constexpr std::array<std::string_view, 4> names = {"starting", "running", "exited", "failed"};
};
template <>
struct EnumNames<protocol::WorkingDirMode> {
  static constexpr std::array<std::string_view, 1> names = {"selected"};
};

template <>
struct Record<protocol::TerminalInfo> {
  using T = protocol::TerminalInfo;
  static constexpr std::string_view name = "TerminalInfo";
  static constexpr auto fields = std::tuple{
      req("kind", &T::kind),         req("id", &T::id),
      req("title", &T::title),       req("cwd", &T::cwd),
      req("command", &T::command),   req("source", &T::source),
      req("created_at", &T::created_at), req("updated_at", &T::updated_at),
      req("status", &T::status),     req("attached", &T::attached),
      opt("exit_code", &T::exit_code), opt("signal", &T::signal),
      req("host_os", &T::host_os),   req("cols", &T::cols),
      req("rows", &T::rows)};
};

template <>
struct Record<protocol::TerminalLaunchOption> {
  using T = protocol::TerminalLaunchOption;
  static constexpr std::string_view name = "TerminalLaunchOption";
  static constexpr auto fields = std::tuple{
      req("id", &T::id),           req("label", &T::label),
      req("command", &T::command), req("args", &T::args),
      req("working_dir_mode", &T::working_dir_mode), req("source", &T::source),
      req("platform", &T::platform), req("available", &T::available),
      opt("last_used_at", &T::last_used_at), opt("use_count", &T::use_count)};
};

template <>
struct Record<protocol::RecentLaunch> {
  using T = protocol::RecentLaunch;
  static constexpr std::string_view name = "RecentLaunch";
  // command and label are always written, as null when absent (recent_launch_to_json).
  // Every field before last_used_at may be cut off the array form, so any
  // array of three or fewer elements reports last_used_at (position 3).
  static constexpr auto fields = std::tuple{
      dflt("command", &T::command), dflt("args", &T::args), dflt("label", &T::label),
      req("last_used_at", &T::last_used_at), dflt("use_count", &T::use_count)};
};

}  // namespace qv::json
