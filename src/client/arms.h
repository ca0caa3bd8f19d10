// The handler of each admitted message, one per message kind. Each takes the
// connection it came from and the message by value (it lives in the call's own frame), awaits what the
// message asks for and returns once its replies are queued; none keeps
// anything between messages.
#pragma once

#include <string>

#include "async/asio.h"
#include "client/client_handler.h"
#include "outbound/sender.h"
#include "protocol/client_message.h"

namespace qv::client {

namespace msg = protocol::to_daemon;

// Who sent a message, as the handler read it: every reply and everything
// kept to answer it later is addressed to its connection; what it may hold
// waiting, and its share of shared workers, are its device's.
using outbound::Sender;

// Sessions: start, drive and end them.
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::StartSession m);
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::Prompt m);
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::PermissionResponse m);
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::SetMode m);
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::SetConfigOption m);
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::DeleteSession m);
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::Cancel m);
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::Interrupt m);
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::RejectChanges m);

// Sessions: attach and read their history.
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::AttachSession m);
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::LoadSessionHistory m);
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::LoadSessionTurn m);
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::LoadTurnDetail m);

// The device: push tokens and enrollment.
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::RegisterPushToken m);
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::UnregisterPushToken m);
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::E2eeEnroll m);
// Reached only from a sealed frame of an authorized client.
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::RestRequest m);

// Projects, previews and preferences.
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::ListDir m);
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::GetRecentProjectLaunches m);
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::SetLivePreview m);
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::GetModelOptionOrder m);
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::SetModelOptionOrder m);

// Terminals.
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from,
                        msg::TerminalLaunchOptionsRequest m);
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::TerminalRescan m);
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::TerminalStart m);
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::TerminalInput m);
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::TerminalResize m);
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::TerminalInterrupt m);
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::TerminalStop m);
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::TerminalAttach m);
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::TerminalList m);

}  // namespace qv::client
