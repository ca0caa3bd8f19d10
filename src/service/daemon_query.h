// Asking a running daemon for its status over the control channel.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "protocol/wire_event.h"

namespace qv::service {

// Connects through `metadata_path` (local_ipc.json), writes
// {"cmd":"status"} and reads lines (at most 500 ms each) until a "status"
// event or `timeout`. Every failure, including no daemon, is nothing.
std::optional<protocol::wire_event::Status> query_daemon_status(
    const std::optional<std::filesystem::path>& metadata_path, std::chrono::milliseconds timeout);

}  // namespace qv::service
