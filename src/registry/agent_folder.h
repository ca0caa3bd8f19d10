// Where the registry keeps its files, and the one guard every recursive
// removal of agent files goes through.
//
// Every operation takes the data directory as `config_dir` gives it; without
// one the files live in the current folder.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::registry {

using DataDir = std::optional<std::filesystem::path>;

// The data directory, or "." without one.
std::filesystem::path data_folder(const DataDir& data_dir);

// <data>/agents/<id>: the folder that holds every installed version of one agent.
std::filesystem::path agent_folder(const DataDir& data_dir, std::string_view agent_id);

// A folder or file name that stays where it is joined: not empty, not "." or
// "..", no "/" and no NUL. Registry texts that name folders must be one.
bool is_plain_path_component(std::string_view text);

enum class Removal {
  removed,  // the folder or link was deleted
  absent,   // nothing was there (already gone counts as removed)
  outside,  // not strictly inside the agent's folder: left untouched
};

// Deletes `target` (a folder with everything in it, a file, or a link as a
// link) only when its resolved path lies strictly inside the resolved
// <data>/agents/<agent_id>, and `agent_id` is itself a plain component.
// Anything else is left alone and reported as `outside`; the error is the
// operating system's text of a deletion that failed.
std::expected<Removal, std::string> remove_inside_agent_folder(const DataDir& data_dir, std::string_view agent_id,
                                                               const std::filesystem::path& target);

}  // namespace qv::registry
