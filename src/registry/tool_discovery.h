// Finding the package runners on this machine: on the PATH first, then in
// the folders of the usual Node.js version managers and of uv.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proc/error.h"
#include "proc/exit_status.h"

namespace qv::registry {

// The program's file names on this platform.
inline constexpr const char* kNpxProgram = "npx";
inline constexpr const char* kNpmProgram = "npm";
inline constexpr const char* kUvxProgram = "uvx";

// The first executable regular file named `program` in the PATH's folders,
// in order; none when there is none.
std::optional<std::string> find_on_path(std::string_view program);

// The npx to record: the PATH's, else nvm's, fnm's (two layouts), volta's,
// asdf's, else the one in APPDATA's "npm" folder; else the "could not find
// `npx`" text.
std::expected<std::string, std::string> find_npx();

// The uvx to record: the PATH's, else ~/.local/bin's, else ~/.cargo/bin's.
std::expected<std::string, std::string> find_uvx();

// The npx of the newest version folder under `versions_dir` that holds
// <version>/<sub_path>/npx; at most one path.
std::vector<std::filesystem::path> find_versioned_npx(const std::filesystem::path& versions_dir,
                                                      std::string_view sub_path);

// The leading ASCII digits of a version piece as a number; 0 for none or overflow.
std::uint64_t version_component_number(std::string_view piece);

// Runs a program with the daemon's standard streams and waits for its exit.
std::expected<proc::ExitStatus, proc::Error> run_inherited(const std::vector<std::string>& argv);

// Runs a short command with empty input, returning its output trimmed of
// white space; fails with "failed to run {}: {}", "{} exited with status {}"
// or the UTF-8 decoder's text.
std::expected<std::string, std::string> run_command_capture(const std::string& program,
                                                            const std::vector<std::string>& args);

}  // namespace qv::registry
