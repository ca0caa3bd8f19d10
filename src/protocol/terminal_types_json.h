// The terminal records' wire mapping, apart from the records: the message
// readers and writers and the recent launches' file need it, and its
// records' constant tuples cost every source that names a terminal.
#pragma once

#include <array>
#include <string_view>
#include <tuple>

#include "json/codec.h"
#include "protocol/terminal_types.h"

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
