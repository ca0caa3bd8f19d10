// The systemd user unit that starts the daemon at each login.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::service {

// Names the kind of background service in the commands' messages.
inline constexpr char kServiceLabel[] = "systemd user service";
inline constexpr char kUnitName[] = "quillvane.service";

// One ExecStart= word: double-quoted, with `\` and `"` escaped and `%` and
// `$` doubled, so systemd hands the daemon the text unchanged (no word
// splitting, no specifier or variable expansion).
std::string exec_start_word(std::string_view text);

// The daemon's command line: the executable, "run", "--local" when asked
// for, then each daemon argument.
std::vector<std::string> daemon_command(const std::filesystem::path& executable, bool local,
                                        const std::vector<std::string>& daemon_args);

// The whole unit: ExecStart= the daemon's command line, Environment= the
// PATH the daemon finds its agents through (when there is one), wanted by
// default.target.
std::string unit_text(const std::vector<std::string>& command, const std::optional<std::string>& path_env);

// $XDG_CONFIG_HOME (when absolute) or $HOME/.config, then
// systemd/user/quillvane.service; none without either.
std::optional<std::filesystem::path> unit_file_path();

}  // namespace qv::service
