// The end of a client's connection, or of the relay connection that carried
// every client: what the daemon kept under the client's id is let go.
#include <string>
#include <vector>

#include "client/client_handler.h"
#include "pairing/pairing_context.h"
#include "session/history_delivery.h"
#include "session/session_manager.h"
#include "terminal/terminal_manager.h"

namespace qv::client {
namespace {

// Sessions that send to the ended client (every client: none), live or
// still finishing, send to no one until a client attaches or commands them
// again: the relay may hand the id to another connection, which must not get
// what was this one's.
async::Task<void> release_reply_targets(const ClientHandlerContext& context, const std::string* client_id) {
  for (auto& target : context.sessions.reply_targets->current()) {
    auto guard = co_await target->mutex.lock();
    if (client_id == nullptr || target->value == *client_id) target->value.clear();
  }
}

}  // namespace

async::Task<void> end_client_connection(const ClientHandlerContext& context, std::string client_id) {
  co_await terminal::detach_terminal_client(context.terminals, client_id);
  co_await session::forget_client_history_settings(context.sessions, client_id);
  co_await release_reply_targets(context, &client_id);
  if (context.pairing == nullptr) co_return;
  pairing::end_client(*context.pairing, client_id);
}

async::Task<void> end_all_client_connections(const ClientHandlerContext& context) {
  co_await terminal::detach_all_terminal_clients(context.terminals);
  co_await session::forget_all_client_history_settings(context.sessions);
  co_await release_reply_targets(context, nullptr);
  if (context.pairing == nullptr) co_return;
  pairing::forget_all_clients(*context.pairing);
}

}  // namespace qv::client
