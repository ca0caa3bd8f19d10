// How session code reaches clients: the daemon's outbound sink and its
// message forms, plus the resurrection failure message of the prompt gate.
#pragma once

#include <string>
#include <string_view>

#include "outbound/chunk_coalescer.h"
#include "outbound/client_connection.h"
#include "outbound/daemon_message.h"
#include "outbound/relay_outbound.h"

namespace qv::session {

using Outbound = outbound::RelayOutbound;
using outbound::ClientConnection;
using outbound::ChunkCoalescer;
using outbound::flush_pending_chunk;
using outbound::send_daemon_message;
using outbound::send_error_message;

// "session_resurrect_failed" while resurrecting, else the session's "error".
void send_resurrect_failed(bool resurrecting, std::string_view session_id, Outbound& out,
                           const outbound::ClientConnection& target, std::string message);

}  // namespace qv::session
