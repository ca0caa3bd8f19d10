// The handler of each admitted message, one per message kind. Each takes the
// connection it came from and the message by value (it lives in the call's own frame), awaits what the
// message asks for and returns once its replies are queued; none keeps
// anything between messages.
#pragma once

#include <string>

#include "async/asio.h"
#include "client/client_handler.h"
#include "outbound/client_connection.h"
#include "protocol/client_message.h"

namespace qv::client {

namespace msg = protocol::to_daemon;

// The connection a message came from, as the handler read it: every reply
// and everything kept to answer it later is addressed to it.
using Client = outbound::ClientConnection;

// Sessions: start, drive and end them.
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::StartSession m);
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::Prompt m);
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::PermissionResponse m);
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::SetMode m);
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::SetConfigOption m);
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::DeleteSession m);
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::Cancel m);
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::Interrupt m);
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::RejectChanges m);

// Sessions: attach and read their history.
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::AttachSession m);
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::LoadSessionHistory m);
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::LoadSessionTurn m);
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::LoadTurnDetail m);

// The device: push tokens and enrollment.
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::RegisterPushToken m);
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::UnregisterPushToken m);
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::E2eeEnroll m);
// Reached only from a sealed frame of an authorized client.
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::RestRequest m);

// Projects, previews and preferences.
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::ListDir m);
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::GetRecentProjectLaunches m);
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::SetLivePreview m);
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::GetModelOptionOrder m);
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::SetModelOptionOrder m);

// Terminals.
async::Task<void> serve(const ClientHandlerContext& c, const Client& client,
                        msg::TerminalLaunchOptionsRequest m);
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::TerminalRescan m);
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::TerminalStart m);
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::TerminalInput m);
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::TerminalResize m);
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::TerminalInterrupt m);
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::TerminalStop m);
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::TerminalAttach m);
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::TerminalList m);

}  // namespace qv::client
