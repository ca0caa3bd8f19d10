// The first line of every control connection: the tool proves it could read
// `local_ipc.json` by sending its token. A complete line that does not
// authenticate is answered with the "unauthorized" event; a connection that
// sends no complete line in time, too much, or bytes that are not UTF-8 is
// closed without a word.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "async/asio.h"
#include "control/io_error.h"
#include "control/local_ipc_listener.h"

namespace qv::control {

inline constexpr std::size_t kMaxAuthLineBytes = 1024;
inline constexpr std::chrono::seconds kAuthLimit{5};

// One byte per read, so the request line behind it stays in the socket.
// The line without its "\n".
async::Task<std::expected<std::string, IoError>> read_auth_line(tcp::socket& socket);

// Reads and checks the authentication line within `limit`. On failure the
// connection is closed (after the "unauthorized" line when a whole line
// came); on success nothing is written and the next unread byte is the one
// after the line's "\n".
async::Task<std::expected<void, IoError>> authenticate_local_ipc_client(tcp::socket& socket,
                                                                        std::string_view expected_token,
                                                                        std::chrono::steady_clock::duration limit);

}  // namespace qv::control
