// The open local session connections and the routing of the daemon's
// outgoing messages to them. The outbound sink's channel is drained by one
// router task; each message addressed to a phone is queued on that phone's
// own channel, which its connection's writer empties onto the socket.
// Nothing here waits for a phone: a connection whose queue outgrows its cap
// is closed instead.
//
//   auto registry = std::make_shared<LocalClientRegistry>();
//   spawn(ex, run_local_outbound_router(std::move(outbound_rx), registry));
//   register_local_client(*registry, client_id, std::move(tx), /*plaintext=*/true);
//   ...
//   unregister_local_client(*registry, client_id);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "async/asio.h"
#include "async/channel.h"
#include "local/byte_budget.h"
#include "outbound/relay_outbound.h"
#include "outbound/ws_message.h"
#include "pairing/text_map.h"

namespace qv::local {

inline constexpr std::string_view kLogTarget = "quillvane::local_server";

// The close code of a connection the daemon refuses ("close_client", or a
// provisional connection that never authenticated); its reason is the code.
inline constexpr std::uint16_t kRefusedCloseCode = 4000;
// The close code of every open WebSocket when the daemon stops.
inline constexpr std::uint16_t kGoingAwayCloseCode = 1001;

// Ends the connection with a closing handshake once everything queued before
// it has been written.
struct LocalClose {
  std::uint16_t code = kGoingAwayCloseCode;
  std::string reason;
};

using LocalOutgoing = std::variant<outbound::WsMessage, LocalClose>;
using LocalSender = async::Sender<LocalOutgoing>;

// The bytes queued for one connection and not yet written. A phone that
// stops reading would make its queue grow without end: past the cap the
// message is dropped and `overflow` runs, once, to close the connection.
struct OutgoingQueue {
  OutgoingQueue(std::size_t cap, std::function<void()> overflow) : bytes(cap), overflow(std::move(overflow)) {}

  // Counts `message` in; false once the queue is over its cap.
  bool admit(const LocalOutgoing& message);
  // The writer has written `message`.
  void written(const LocalOutgoing& message);

  ByteBudget bytes;
  std::function<void()> overflow;  // may run on any thread, under the registry's mutex
  std::atomic<bool> overflowed{false};
};

struct LocalClientEntry {
  LocalSender sender;
  // Admitted by its credential at the upgrade: it alone gets messages that
  // name no client.
  bool plaintext = false;
  // None: unbounded.
  std::shared_ptr<OutgoingQueue> queue;
};

struct LocalClientRegistry {
  std::mutex mutex;
  pairing::TextMap<LocalClientEntry> clients;
};

using SharedLocalClientRegistry = std::shared_ptr<LocalClientRegistry>;

// Inserting under a present id replaces (and drops) the old sender.
void register_local_client(LocalClientRegistry& registry, std::string client_id, LocalSender sender, bool plaintext,
                           std::shared_ptr<OutgoingQueue> queue = {});
void unregister_local_client(LocalClientRegistry& registry, std::string_view client_id);
std::size_t local_client_count(LocalClientRegistry& registry);

// With a target: that client's channel, if registered. Without: every
// plaintext connection's. Copies that cannot be queued are dropped.
void deliver_to_local_client(LocalClientRegistry& registry, std::optional<std::string_view> target,
                             LocalOutgoing message);

// Queues the close on every registered connection.
void close_all_local_clients(LocalClientRegistry& registry, LocalClose close);

// One message of the outbound sink: a "daemon_message" envelope's payload to
// its target, a "close_client" envelope as a close of its target, a binary
// history frame to the target named in its metadata; everything else dropped.
// An envelope the daemon's own writer laid out is not read again: its
// payload is cut out of it in place.
void route_local_outbound(LocalClientRegistry& registry, outbound::WsMessage message);
// The same for messages in a row, delivered to each connection in their
// order, and its writer woken once for its share. What is delivered is
// moved out of `messages`; what is dropped stays in them.
void route_local_outbound_batch(LocalClientRegistry& registry, std::span<outbound::WsMessage> messages);

// Routes every message of the sink's channel until it closes, but none that
// `deliverable` refuses as it is taken (its client connection has ended).
async::Task<void> run_local_outbound_router(async::Receiver<outbound::WsMessage> messages,
                                            SharedLocalClientRegistry registry,
                                            outbound::DeliveryCheck deliverable = {});

}  // namespace qv::local
