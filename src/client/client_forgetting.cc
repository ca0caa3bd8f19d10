// The end of a client's connection, or of the relay connection that carried
// every client: its history settings, its terminals and its entries in the
// client tables are let go.
#include <string>

#include "client/client_handler.h"
#include "pairing/pairing_context.h"
#include "session/history_delivery.h"
#include "session/session_manager.h"
#include "terminal/terminal_manager.h"

namespace qv::client {

// What the sessions, previews and terminals kept to address the ended
// connection stays as it is: it names that connection, which nothing fits
// any more, so what is sent to it goes nowhere (and the sink's drop line says
// whom it was for), whoever the relay gives the id to next.
async::Task<void> end_client_connection(const ClientHandlerContext& context, std::string client_id) {
  co_await terminal::detach_terminal_client(context.terminals, client_id);
  co_await session::forget_client_history_settings(context.sessions, client_id);
  if (context.pairing == nullptr) co_return;
  pairing::end_client(*context.pairing, client_id);
}

async::Task<void> end_all_client_connections(const ClientHandlerContext& context) {
  co_await terminal::detach_all_terminal_clients(context.terminals);
  co_await session::forget_all_client_history_settings(context.sessions);
  if (context.pairing == nullptr) co_return;
  pairing::forget_all_clients(*context.pairing);
}

}  // namespace qv::client
