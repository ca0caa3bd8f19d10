// The per-user data directory, ~/.quillvane.
#pragma once

#include <filesystem>
#include <optional>

namespace qv::cli {

// USERPROFILE when present (even empty or not UTF-8), else HOME, joined with
// ".quillvane"; an empty value gives the relative ".quillvane". Nothing when
// neither is present. Reads the environment on every call; touches no files.
std::optional<std::filesystem::path> config_dir();

}  // namespace qv::cli
