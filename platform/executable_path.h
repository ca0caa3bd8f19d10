// The path of the running program, resolved once.
#pragma once

#include <filesystem>
#include <optional>

namespace qv::platform {

// Resolves /proc/self/exe on the first call and keeps the answer for the rest of
// the process: a self-update later renames the running file, after which the
// link would name the old one. Call it early in main. Empty when unresolvable.
const std::optional<std::filesystem::path>& own_executable_path();

}  // namespace qv::platform
