// Turning a request for an agent session into a live session.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "async/asio.h"
#include "bridge/history_sink.h"
#include "session/agent_commands.h"
#include "session/live_session.h"
#include "session/session_manager.h"

namespace qv::session {

// When start_session returns: as soon as the session's launch is on its
// way (a phone's start, which the session's own news answers), or once the
// launch has entered the live sessions or given up (a request that answers
// with the session as it is, and runs as a task of its own).
enum class StartReturns { launched, once_entered };

// Checks the folder, resolves the agent's command, registers the session's
// launch (ending one there already, and removing its record) and starts
// the launch, whose reply target is the sender's connection: it probes the
// folder and enters the live sessions, in a task of its own unless
// `returns` waits for it. Result: the folder in use, or the failure text
// (folder failures begin with "invalid_cwd: "). On failure nothing has been
// created.
async::Task<std::expected<std::string, std::string>> start_session(SessionManager& manager, outbound::Sender from,
                                                                   std::string session_id, std::string agent_id,
                                                                   std::string cwd, StartOptions options,
                                                                   std::int64_t created_at,
                                                                   StartReturns returns = StartReturns::launched);

// The same for a request no phone's message carried (the HTTP API's, the
// relay's REST): the session speaks to `client` until a phone's message
// moves it.
inline async::Task<std::expected<std::string, std::string>> start_session(
    SessionManager& manager, ClientConnection client, std::string session_id, std::string agent_id, std::string cwd,
    StartOptions options, std::int64_t created_at, StartReturns returns = StartReturns::launched) {
  outbound::Sender from{.connection = client, .device = outbound::connection_device(client.client_id), .sent = 0};
  return start_session(manager, std::move(from), std::move(session_id), std::move(agent_id), std::move(cwd),
                       std::move(options), created_at, returns);
}

// "~" at the start is the home folder (USERPROFILE, else HOME); the folder
// must exist and be a directory.
std::expected<std::string, std::string> resolve_session_cwd(const std::string& cwd);

// Probes the folder for git, enters the LiveSession as `launch` (the
// session's registered launch, whose history it takes), with `first` as its
// first command, admitted as it enters, and spawns the session's agent
// task. Its messages go to `from`'s connection, or, coming back, to the
// connection that attached while it came when that was sent later. A
// launch ended while it came never enters: it is released, and the client
// waiting on it (the prompt's, else `from`'s) is answered "session is no
// longer running".
async::Task<void> launch_agent_session(std::string session_id, ResolvedAgentCommand command, std::string agent_id,
                                       std::string cwd, SessionLaunchOptions options, SessionManager& manager,
                                       outbound::Sender from, std::int64_t created_at, std::int64_t last_activity_ms,
                                       std::shared_ptr<SessionLaunch> launch,
                                       std::optional<command::Prompt> first = std::nullopt);

}  // namespace qv::session
