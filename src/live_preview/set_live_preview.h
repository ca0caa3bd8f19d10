// A phone's set_live_preview: which folder the session id means, the
// completed setting stored as the folder's preference, who is told, and the
// folder's preview brought in line.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "async/asio.h"
#include "outbound/sender.h"
#include "protocol/client_message.h"
#include "session/session_manager.h"

namespace qv::live_preview {

// The working folder of the terminal with this id; none when no terminal
// has it.
using TerminalCwdLookup = std::function<async::Task<std::optional<std::string>>(const std::string& terminal_id)>;

// The whole handling of the message `from` a sender; every reply goes out
// to its connection through the session manager's sink:
// - a tunnel_protocol other than "auto", "http2" or "quic" (an empty one
//   counts as none) is refused with an "error" "unsupported tunnel protocol
//   (use auto, http2 or quic)" before anything else;
// - the folder is the terminal's when the id names one (looked up first),
//   else the live session's, else
//   the stored record's cwd (a live session's reply target, or the target
//   of the turn to come, moves to the sender unless a message that moves it
//   was sent later); errors "Session not found", "session is {} and
//   cannot host a live preview" (ended, failed) and "session has no working
//   directory for live preview" store nothing;
// - a missing port or protocol comes from the folder's stored preference
//   (3000, "auto"), and the completed setting is stored;
// - the recipients are the live sessions of exactly that folder with their
//   reply targets (those without one are left out), then the requester
//   under the message's id (always for a terminal, else unless that session
//   is already among them); they hear the outcome as live_preview_update.
async::Task<void> set_live_preview(session::SessionManager& manager, const TerminalCwdLookup& terminal_cwd,
                                   const outbound::Sender& from, protocol::to_daemon::SetLivePreview message);

}  // namespace qv::live_preview
