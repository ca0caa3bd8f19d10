// `quillvane pair`: asks the running daemon for a pairing and shows the
// conversation until a phone has paired, the code expired or the daemon
// refused: a card with a live countdown on a console, or one JSON line per
// event with --json.
#pragma once

#include <filesystem>
#include <optional>

namespace qv::control {

// True for success (a phone paired, the code expired, or the daemon ended
// the conversation without a final event); false after a failure message on
// standard error.
bool cmd_pair(bool local, bool json, const std::optional<std::filesystem::path>& metadata_path);

}  // namespace qv::control
