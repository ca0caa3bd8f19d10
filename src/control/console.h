// What the tool's control-channel commands share on the console: opening
// the channel with its failure message, the sentences of the daemon's reason
// codes, the expiry countdown and the end of the waiting line.
#pragma once

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "control/io_error.h"
#include "control/local_ipc_client.h"

namespace qv::control {

// The client, or none after telling standard error that the daemon could
// not be reached (naming the metadata path and `command_label` to run
// again). The connection error itself is not shown.
std::optional<LocalIpcClient> open_control_channel(std::string_view command_label,
                                                   const std::optional<std::filesystem::path>& metadata_path);

// "ttl" -> "the code expired", ...; an unknown code with "_" made blanks.
std::string pairing_error_text(std::string_view reason);

// "Expires in 1:59", "Expired", or "Expires soon" for a text that is not
// RFC 3339.
std::string expiry_text(std::string_view expires_at,
                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// "  {expiry}\n\n  Waiting for your phone…", without a final line feed.
std::string waiting_text(std::string_view expires_at);

// Redraws the waiting text in place: up two lines, to the line's start,
// erase to the end of the screen, then the text anew.
std::string countdown_refresh(std::string_view expires_at);

// Whole text to `out`, flushed.
std::expected<void, IoError> write_out(std::FILE* out, std::string_view text);

// "\n\n" after a countdown on a console, else "\n".
std::expected<void, IoError> finish_waiting_line(std::FILE* out, bool stdout_is_terminal,
                                                 const std::optional<std::string>& remembered_expiry);

bool stdout_is_terminal();

}  // namespace qv::control
