// The pairing WebSocket "/pair" of the local server: a phone presents the
// six-digit code the user was shown, and gets a device credential when the
// code is live. One claim per connection, one reply frame, then a close.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/asio.h"
#include "daemon/daemon_state.h"
#include "json/error.h"
#include "local/local_websocket.h"
#include "local/socket_set.h"
#include "local/unauthenticated_sockets.h"

namespace qv::local {

struct LocalClaim {
  std::string code;
  std::optional<std::string> device_name;
  std::optional<std::string> device_pubkey;
};

// An object (any member order, a member twice is an error, null is absent)
// or an array of one to three values; nothing but white space after it.
std::expected<LocalClaim, json::ReadError> read_local_claim(std::string_view text);

// {"event":"error","reason":reason} with "attempts_left" for "wrong_code".
std::string local_pairing_error_frame(std::string_view reason, std::uint32_t attempts_left = 0);

// Runs one accepted pairing connection to its end. Must run on a strand of
// its own. It stays among the unauthenticated sockets (`stranger`, already
// handed to `connection`) to the end, and is dropped when its claim has not
// come within the limits' claim wait.
async::Task<void> run_local_pairing_socket(std::shared_ptr<OpenWebSocket> connection, daemon::DaemonState state,
                                           LocalSocketShared& shared, UnauthenticatedSockets::Ticket stranger);

}  // namespace qv::local
