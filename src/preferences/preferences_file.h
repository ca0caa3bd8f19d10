// The preferences document, preferences.json: one JSON object shared by
// several owners, each of which reads the whole document, changes its own
// members and writes the whole document back.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "json/json.h"

namespace qv::preferences {

inline constexpr const char* kPreferencesFileName = "preferences.json";

// preferences.json in the data directory, or in the current folder when
// there is no data directory.
std::filesystem::path preferences_path(const std::optional<std::filesystem::path>& data_dir);

// The document as parsed; an empty object when the file is missing,
// unreadable, not valid UTF-8 (a byte-order mark included) or not one JSON
// value. A valid file holding something other than an object comes back
// unchanged, and readers treat it as holding no members.
json::Json read_preferences(const std::optional<std::filesystem::path>& data_dir);

// Writes the document pretty-printed (two-space indent, no final line break).
// The data directory is created 0700 and the file is replaced atomically, so
// a crash or a concurrent writer never leaves a torn document behind.
// Failures are ignored: preferences are a convenience, never worth failing
// the request that stores them.
void write_preferences(const std::optional<std::filesystem::path>& data_dir, const json::Json& document);

// Every read-change-write of the document goes through here, under one
// process-wide lock, so no owner loses another's members. `change` gets the
// document as an object (a missing file or a root that is not an object
// starts fresh) and returns whether to write it back. A file that exists
// but cannot be read or parsed is left untouched and `change` is not called:
// writing over it would erase every other setting. Returns whether `change`
// ran.
bool update_preferences(const std::optional<std::filesystem::path>& data_dir,
                        const std::function<bool(json::Json& document)>& change);

}  // namespace qv::preferences
