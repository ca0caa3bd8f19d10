// The end of a client's connection, or of the relay connection that carried
// every client: what the daemon kept under the client's id is let go.
#include <memory>
#include <string>
#include <vector>

#include "client/client_handler.h"
#include "pairing/pairing_context.h"
#include "session/history_delivery.h"
#include "session/session_manager.h"
#include "terminal/terminal_manager.h"

namespace qv::client {
namespace {

// Every client something may still send to: the live sessions' reply
// targets and the clients attached to a terminal.
async::Task<pairing::TextMap<bool>> message_targets(const ClientHandlerContext& context) {
  pairing::TextMap<bool> targets;
  std::vector<session::SharedLocked<std::string>> reply_targets;
  {
    auto guard = co_await context.sessions.live_sessions->mutex.lock();
    for (auto& [id, live] : context.sessions.live_sessions->sessions) reply_targets.push_back(live.reply_target);
  }
  for (auto& target : reply_targets) {
    auto guard = co_await target->mutex.lock();
    targets.try_emplace(target->value, true);
  }
  for (std::string& client : co_await terminal::attached_terminal_clients(context.terminals)) {
    targets.try_emplace(std::move(client), true);
  }
  co_return targets;
}

// Retired channel ids that nothing names as a target any more need no
// guarding: messages can no longer be addressed to them.
async::Task<void> prune_retired_channels(const ClientHandlerContext& context) {
  auto& channels = *context.pairing->e2ee_channels;
  if (!channels.any_retired()) co_return;
  const std::uint64_t mark = channels.retirement_mark();
  pairing::TextMap<bool> targets = co_await message_targets(context);
  channels.prune_retired(mark, targets);
}

}  // namespace

async::Task<void> end_client_connection(const ClientHandlerContext& context, std::string client_id) {
  co_await terminal::detach_terminal_client(context.terminals, client_id);
  co_await session::forget_client_history_settings(context.sessions, client_id);
  if (context.pairing == nullptr) co_return;
  pairing::forget_client(*context.pairing, client_id);
  pairing::forget_client_refusals(*context.pairing, client_id);
  co_await prune_retired_channels(context);
}

async::Task<void> end_all_client_connections(const ClientHandlerContext& context) {
  co_await terminal::detach_all_terminal_clients(context.terminals);
  co_await session::forget_all_client_history_settings(context.sessions);
  if (context.pairing == nullptr) co_return;
  pairing::forget_all_clients(*context.pairing);
  co_await prune_retired_channels(context);
}

}  // namespace qv::client
