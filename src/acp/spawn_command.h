// Finding the program of a command line on the search path, the way child
// processes are started on this platform: directories of `PATH` separated by
// ':', and a candidate counts when it is an existing non-directory file with
// an execute permission bit set (in place of an extension list).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::acp {

struct SpawnCommand {
  std::string program;
  std::vector<std::string> args;
};

// True when path names an existing file (links followed), not a directory,
// with at least one execute bit.
bool is_executable_file(const std::string& path);

// A name with a '/' is only checked in place; a bare name is tried in each
// non-empty entry of search_path in order. nullopt when nothing qualifies.
std::optional<std::string> search_path_dirs(std::string_view name, std::string_view search_path);

// words: program first, then its arguments; at least one word. The program
// is looked up with the current `PATH` (unset or not UTF-8: empty); a program
// that is not found is passed on unchanged, so the start reports it.
SpawnCommand resolve_spawn_command(const std::vector<std::string>& words);

}  // namespace qv::acp
