// Where session records live and which names they take.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::records {

// Only ids made of ASCII letters, digits, '-', '.' and '_' may name files.
bool is_storable_id(std::string_view id);

// "meta-<id>.json" and "log-<id>.jsonl" inside the sessions folder; none for
// an id that cannot name files.
std::optional<std::filesystem::path> session_meta_path(const std::filesystem::path& sessions_dir, std::string_view id);
std::optional<std::filesystem::path> session_log_path(const std::filesystem::path& sessions_dir, std::string_view id);

// "log-<id>.jsonl", the log name a metadata file of that id must carry.
std::string session_log_file_name(std::string_view id);

// The id of a metadata file name "meta-<id>.json"; none for every other name
// (temporaries, logs, other letter case, an empty or unusable id).
std::optional<std::string> meta_file_id(std::string_view file_name);

// QUILLVANE_DM_SESSIONS_DIR when set (even empty), else the data directory
// joined with "sessions", else "./sessions".
std::filesystem::path resolve_sessions_dir(const std::optional<std::filesystem::path>& config_dir);

}  // namespace qv::records
