// Delivering clients' commands to live sessions.
#pragma once

#include <string>
#include <vector>

#include "async/asio.h"
#include "protocol/client_message.h"
#include "session/session_command.h"
#include "session/session_manager.h"

namespace qv::session {

// Makes the client's connection the session's reply target and queues the
// command. False (already reported to the client) for an unknown session
// ("unknown session") or one whose driver has ended ("session is no longer
// running").
async::Task<bool> send_session_command(SessionManager& manager, const outbound::ClientConnection& client,
                                       const std::string& session_id, SessionCommand command);

// The prompt gate: content limits, resurrection of a session that is not
// running, the one-prompt-at-a-time rule, then the queue. Every outcome is
// reported to the client.
async::Task<void> prompt_session(SessionManager& manager, outbound::ClientConnection client, std::string session_id,
                                 std::string text, std::vector<std::string> images,
                                 std::vector<protocol::PromptAttachment> attachments);

}  // namespace qv::session
