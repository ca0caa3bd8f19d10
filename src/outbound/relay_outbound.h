// The daemon's single outgoing sink towards clients. It owns no connection:
// whoever carries messages (the relay link, or the local outbound router)
// plugs the sending end of an unbounded channel, and every sender of a
// message hands it here and goes on, plugged or not.
//
//   auto sink = std::make_shared<RelayOutbound>();
//   auto [tx, rx] = async::make_channel<WsMessage>();
//   replug_relay_outbound(*sink, std::move(tx));
//   send_outbound_message(*sink, text_message(envelope_text));   // never waits
//
// Queuing takes only the sink's own ordinary mutexes, never a session lock,
// and never waits. Messages enter the channel in the order their senders took
// the sender lock, so each producer's messages keep their order. A relay
// connection plugs a backlog with a cap, so a relay that stops reading cannot
// make the queue grow without end.
//
// Whether a message may leave at all, and sealed or not, is decided here, as
// it is queued, by the sealing hook: a message for a client connection that is
// not admitted now is dropped (counted in `withheld`). A connection's writer
// asks again as it takes each message (still_deliverable): what was queued for
// a connection that ended meanwhile is not written.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "async/channel.h"
#include "outbound/e2ee_sealer.h"
#include "outbound/outbound_backlog.h"
#include "outbound/ws_message.h"

namespace qv::outbound {

using WsSender = async::Sender<WsMessage>;

// How a plugged connection takes its messages. The defaults suit a consumer
// that hands messages on at once (the local outbound router).
struct PlugOptions {
  // Counts what the connection's writer has not taken; past its cap the sink
  // unplugs the connection and counts the queue as dropped.
  std::shared_ptr<OutboundBacklog> backlog;
};

// What a connection's writer asks of each message as it takes it: false when
// the message was let out to a client connection that has ended since (it
// must not be written). Messages for no client pass, and every message when
// the sink has no hook. Holds the hook, so it may outlive the sink.
class DeliveryCheck {
 public:
  DeliveryCheck() = default;
  explicit DeliveryCheck(std::shared_ptr<E2eeSealer> sealer) : sealer_(std::move(sealer)) {}
  bool operator()(const WsMessage& message) const {
    return !message.delivery || !sealer_ || sealer_->still_deliverable(message);
  }

 private:
  std::shared_ptr<E2eeSealer> sealer_;
};

class RelayOutbound {
 public:
  RelayOutbound() = default;
  RelayOutbound(const RelayOutbound&) = delete;
  RelayOutbound& operator=(const RelayOutbound&) = delete;

  // Replaces the plugged sender (dropping the old one), then reports at DEBUG
  // how many messages were dropped since the last plug, and resets the count.
  void replug(WsSender sender, PlugOptions options = {});
  // Drops the plugged sender; the dropped count is left as it is.
  void unplug();
  // Installs the sealing hook, shared with the pairing context so channels
  // established later are used by the next send.
  void set_e2ee_channels(std::shared_ptr<E2eeSealer> sealer);
  // Whether a sender is plugged (its receiver may already be gone).
  bool is_connected() const;
  // Seals (when a hook is set) and queues one message; counts and discards it
  // when nothing is plugged or the receiver is gone. A message the hook
  // withholds is discarded and counted in `withheld`. A message that would take
  // the plugged backlog past its cap unplugs the connection: it and every
  // message still queued count as dropped.
  void send(WsMessage message);
  // The current admission of the client's connection, through the hook; 0
  // without one. A message carrying it leaves only while it lasts.
  std::uint64_t admission_of(std::string_view client_id);
  // The client connection of `client_id` now: its id and current admission.
  ClientConnection connection_of(std::string_view client_id);
  // The check a connection's writer makes as it takes each message.
  DeliveryCheck delivery_check();
  // Messages discarded since the last plug.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Messages the hook withheld (for clients not admitted) over the sink's life.
  std::uint64_t withheld() const { return withheld_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex sender_mutex_;
  std::optional<WsSender> sender_;
  PlugOptions plug_;  // guarded by sender_mutex_
  // Lock order: sender_mutex_ first, then e2ee_mutex_ (held only to copy the handle).
  std::mutex e2ee_mutex_;
  std::shared_ptr<E2eeSealer> e2ee_channels_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> withheld_{0};
};

inline void replug_relay_outbound(RelayOutbound& sink, WsSender sender, PlugOptions options = {}) {
  sink.replug(std::move(sender), std::move(options));
}
inline void unplug_relay_outbound(RelayOutbound& sink) { sink.unplug(); }
inline void set_outbound_e2ee_channels(RelayOutbound& sink, std::shared_ptr<E2eeSealer> sealer) {
  sink.set_e2ee_channels(std::move(sealer));
}
inline bool relay_outbound_is_connected(const RelayOutbound& sink) { return sink.is_connected(); }
inline void send_outbound_message(RelayOutbound& sink, WsMessage message) { sink.send(std::move(message)); }

}  // namespace qv::outbound
