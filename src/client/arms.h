// The handler of each admitted message, one per message kind. Each takes the
// message by value (it lives in the call's own frame), awaits what the
// message asks for and returns once its replies are queued; none keeps
// anything between messages.
#pragma once

#include <string>

#include "async/asio.h"
#include "client/client_handler.h"
#include "protocol/client_message.h"

namespace qv::client {

namespace msg = protocol::to_daemon;

// Sessions: start, drive and end them.
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::StartSession m);
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::Prompt m);
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::PermissionResponse m);
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::SetMode m);
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::SetConfigOption m);
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::DeleteSession m);
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::Cancel m);
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::Interrupt m);
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::RejectChanges m);

// Sessions: attach and read their history.
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::AttachSession m);
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::LoadSessionHistory m);
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::LoadSessionTurn m);
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::LoadTurnDetail m);

// The device: push tokens and enrollment.
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::RegisterPushToken m);
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::UnregisterPushToken m);
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::E2eeEnroll m);
// Reached only from a sealed frame of an authorized client.
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::RestRequest m);

// Projects, previews and preferences.
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::ListDir m);
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::GetRecentProjectLaunches m);
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::SetLivePreview m);
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::GetModelOptionOrder m);
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::SetModelOptionOrder m);

// Terminals.
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id,
                        msg::TerminalLaunchOptionsRequest m);
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::TerminalRescan m);
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::TerminalStart m);
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::TerminalInput m);
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::TerminalResize m);
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::TerminalInterrupt m);
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::TerminalStop m);
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::TerminalAttach m);
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::TerminalList m);

}  // namespace qv::client
