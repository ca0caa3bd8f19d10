// `quillvane e2ee`, `quillvane e2ee status` and `quillvane e2ee rotate`: short
// conversations with the running daemon over its control channel. Each
// returns the process exit code: 0 for success, 1 after a failure message on
// standard error.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/io_error.h"
#include "control/local_ipc_client.h"
#include "protocol/wire_event.h"

namespace qv::control {

// Shows the enrollment QR code with its countdown and ends with the phone's
// verification words, the expiry, or the daemon ending the conversation.
int cmd_e2ee(const std::optional<std::filesystem::path>& metadata_path);
// The identity's fingerprint and every paired device with its state.
int cmd_e2ee_status(const std::optional<std::filesystem::path>& metadata_path);
// Lists the encrypted phones, asks on a console, then has the daemon mint a
// new identity.
int cmd_e2ee_rotate(const std::optional<std::filesystem::path>& metadata_path);

// Writes {"cmd":`cmd`,"local":false} and returns the first event within 10
// seconds of the write; lines that are empty or not events are skipped.
std::expected<protocol::WireEvent, IoError> control_request_with_deadline(
    LocalIpcClient& client, std::string_view cmd,
    std::chrono::steady_clock::duration limit = std::chrono::seconds(10));

// Lines of at most four words, each "    " and the words two spaces apart,
// then one empty line.
std::string format_verification_words(const std::vector<std::string>& words);

// The enrollment block of an "e2ee_ready" event: title, the QR code of `url`
// (left out when it cannot be drawn) and where to scan it from.
std::string e2ee_enrollment_block(std::string_view url);

// Only "y", "Y", "yes" and "Yes", white space trimmed.
bool is_rotation_confirmed(std::string_view answer);

}  // namespace qv::control
