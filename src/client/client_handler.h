// The one handler of every message a phone sends, whatever carries it.
//
// How a message travels. A sender is the paired device for bounds and
// fairness, and the connection for order: what one connection sends takes
// effect in the order sent, whatever waits where, while other connections
// go on; what one device may hold waiting, and its share of a worker that
// others need too, are the same whichever of its connections asks.
// - Each frame is stamped as the daemon reads it (`Arrival::sent`), before it
//   waits for anything.
// - A connection's messages are handled one at a time, in order, each call
//   awaited before the next: a local connection awaits them itself; the
//   relay link puts each phone's frame into that connection's line
//   (relay/client_lines.h) and reads on, each line handled by a task of its
//   own, never on the link. A phone that leaves, or a link that ends, takes
//   nothing back: the end joins the tail of the line, what came before it is
//   carried out, and only its answers go nowhere.
// - The gate admits the client, opens a sealed frame and hands the message
//   to its arm (arms.h) as sent by a `Sender`: the connection, the device it
//   authenticated as, and its stamp.
// - An arm carries its message out or hands it to where it waits for
//   something else, never holding the connection for another sender's work:
//   what waits for a session waits in that session's line; a sealed
//   management request waits in its device's queue (relay/management_tasks.h),
//   in order with the device's other connections' requests, and is awaited
//   in place, so its connection's next message waits for it; work that would
//   hold a thread (a folder's listing, the preference files) runs on the
//   blocking pool in the device's share.
// - Every reply leaves through the sink, addressed to the connection, sealed
//   for a client with a channel; what is addressed to a connection that has
//   ended goes nowhere.
//
//   ClientHandlerContext context = daemon::client_handler_context(state, true);
//   co_await handle_client_payload(context, {client_id, context.arrivals->next()}, std::move(envelope.payload));
//   ...
//   co_await end_client_connection(context, client_id);   // the connection ended
//   co_await end_all_client_connections(context);         // every connection ended at once
//
// With a pairing context the admission gate runs: a client is admitted by
// `auth` with its device credential, or, for an end-to-end-encrypted device,
// by the handshake and a sealed `auth`. Without one (a local connection that
// its credential admitted at the upgrade) every ordinary message is served at
// once. Everything said to the phone or the relay leaves through the sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "async/asio.h"
#include "json/json.h"
#include "outbound/relay_outbound.h"
#include "protocol/client_message.h"
#include "relay/management_tasks.h"

namespace qv::session {
struct SessionManager;
}
namespace qv::terminal {
struct TerminalManager;
}
namespace qv::pairing {
struct PairingContext;
}
namespace qv::e2ee {
struct E2eeContext;
}

namespace qv::client {

inline constexpr std::string_view kLogTarget = "quillvane::relay";

// The order in which a daemon run received its clients' frames: each frame
// is stamped as it is read, before it waits for anything.
class ArrivalOrder {
 public:
  std::uint64_t next() { return last_.fetch_add(1, std::memory_order_relaxed) + 1; }

 private:
  std::atomic<std::uint64_t> last_{0};
};

// A frame as the daemon received it: the connection it came on and its stamp.
struct Arrival {
  std::string client_id;
  std::uint64_t sent = 0;
};

// The daemon run's components a call borrows; the caller keeps them alive
// until the call completes.
struct ClientHandlerContext {
  session::SessionManager& sessions;
  terminal::TerminalManager& terminals;
  outbound::RelayOutbound& sink;
  // None: this connection has no gate.
  pairing::PairingContext* pairing = nullptr;
  // None: the run has no end-to-end-encryption identity path.
  const e2ee::E2eeContext* e2ee = nullptr;
  // The device of a connection without a gate, which its credential
  // admitted at the upgrade; empty otherwise (a gated client's device is
  // the one it authenticated as).
  std::string device;
  // Stamps each frame as it arrives.
  std::shared_ptr<ArrivalOrder> arrivals;
  // The run's device queues of management requests, where a client's
  // sealed ones wait.
  std::shared_ptr<relay::ManagementTasks> management;
};

// Gates one message and, when admitted, serves it. `nested` is true only for
// the message opened from one of this client's sealed frames.
async::Task<void> handle_client_message(const ClientHandlerContext& context, Arrival arrival,
                                        protocol::ClientToDaemon message, bool nested = false);

// A message still in its JSON value form (a relay envelope's payload): one
// that is not a client message is logged at DEBUG, without any of its input,
// and dropped; nothing is sent.
async::Task<void> handle_client_payload(const ClientHandlerContext& context, Arrival arrival, json::Json payload);

// What the end of a client's connection does: its terminals are detached, its
// history settings forgotten and, with a gate, its entries in the client
// tables removed, its admission with them. Everything kept to address it (a
// session's reply target, a held chunk run, a preview's recipient) names that
// connection, which nothing fits any more: none of it reaches the id's next
// holder, even once that connection is admitted.
async::Task<void> end_client_connection(const ClientHandlerContext& context, std::string client_id);

// Every client's connection ended at once: each is forgotten as if it had
// disconnected. Phones authenticate again on their next connection, and an
// end-to-end-encrypted phone opens a new channel.
async::Task<void> end_all_client_connections(const ClientHandlerContext& context);

}  // namespace qv::client
