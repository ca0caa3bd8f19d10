// `local_ipc.json` in the data directory: where a running daemon's control
// endpoint listens and the token it expects. The daemon writes it when its
// endpoint binds and removes it when the endpoint goes; the tool reads it to
// connect. It holds the token, so it is written like every secret file of
// the data directory: 0600, through a temporary that is never followed
// through a symbolic link.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "control/io_error.h"
#include "control/messages.h"

namespace qv::control {

inline constexpr char kLocalIpcFileName[] = "local_ipc.json";

// `config_dir`/local_ipc.json; none without a data directory.
std::optional<std::filesystem::path> local_ipc_metadata_path(const std::optional<std::filesystem::path>& config_dir);

// For log fields and messages: the path, or "<home directory unavailable>".
std::string describe_local_ipc_metadata_path(const std::optional<std::filesystem::path>& metadata_path);

// The file's errors unchanged (a missing file is NotFound); text that does
// not read as Metadata is "invalid local IPC metadata at {path}: {error}".
std::expected<Metadata, IoError> read_local_ipc_metadata(const std::filesystem::path& path);

// Creates the data directory (0700) when missing, then replaces the file as
// a whole (0600, synced, renamed over the old one).
std::expected<void, IoError> write_local_ipc_metadata(const std::filesystem::path& path, const Metadata& metadata);

// The published `pid`; none when the file is missing, unreadable or
// unparsable. Whether that process still runs is not checked.
std::optional<std::uint32_t> local_ipc_daemon_pid(const std::optional<std::filesystem::path>& metadata_path);

}  // namespace qv::control
