#include "local/session_socket.h"

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "async/runtime.h"
#include "client/client_handler.h"
#include "core/log.h"
#include "core/uuid.h"
#include "local/local_clients.h"
#include "net/form_urlencoded.h"
#include "pairing/e2ee_channel_table.h"
#include "protocol/client_message.h"
#include "protocol/read_error.h"

namespace qv::local {
namespace {

namespace asio = boost::asio;

// A burst of queued messages written together: bounded so a long queue still
// lets each write finish (and the next burst start) in good time.
constexpr std::size_t kBurstMessages = 256;
constexpr std::size_t kBurstBytes = std::size_t{1} << 20;
// A large message takes its share of the inbound budget in steps of this.
constexpr std::size_t kInboundStep = std::size_t{1} << 20;
// After a message this large its memory is handed back to the system.
constexpr std::size_t kLargeMessage = std::size_t{1} << 20;

// Takes what is queued behind `first`, up to a bound or a close (which ends
// the connection, so nothing after it is taken).
void take_burst(async::Receiver<LocalOutgoing>& messages, LocalOutgoing first, std::vector<LocalOutgoing>& burst) {
  burst.clear();
  std::size_t bytes = 0;
  for (std::optional<LocalOutgoing> next = std::move(first); next;) {
    if (const auto* message = std::get_if<outbound::WsMessage>(&*next)) bytes += message->data.size();
    const bool is_close = std::holds_alternative<LocalClose>(*next);
    burst.push_back(std::move(*next));
    next.reset();
    if (is_close || burst.size() >= kBurstMessages || bytes >= kBurstBytes) break;
    if (auto more = messages.try_recv()) next = std::move(*more);
  }
}

// Writes the connection's queued messages in order until its channel ends,
// a write fails, a close was sent, or the connection ended. What has queued
// up meanwhile goes out as one burst, and a close behind it goes out with it.
// Large replies, and a large queue dropped at the end, leave memory that the
// allocator keeps unless asked to give it back.
async::Task<void> run_local_client_writer(std::shared_ptr<OpenWebSocket> connection,
                                          async::Receiver<LocalOutgoing> messages,
                                          std::shared_ptr<OutgoingQueue> queue, HeapRelease heap) {
  const auto strand = connection->ws.get_executor();
  std::vector<LocalOutgoing> burst;
  for (;;) {
    auto [ec, first] = co_await messages.recv(kNoThrow);
    if (ec || !first) break;
    take_burst(messages, std::move(*first), burst);
    net::BurstWrites writes(connection->ws);
    bool large = false;
    bool ended = false;
    for (std::size_t i = 0; i < burst.size(); ++i) {
      if (connection->closing) {
        ended = true;
        break;
      }
      writes.before_write(i + 1 < burst.size());
      if (auto* close = std::get_if<LocalClose>(&burst[i])) {
        co_await websocket_close(connection->ws, websocket::close_reason(static_cast<websocket::close_code>(close->code), close->reason));
        ended = true;
        break;
      }
      const auto& message = std::get<outbound::WsMessage>(burst[i]);
      connection->ws.text(message.kind == outbound::WsKind::Text);
      auto [write_error, written] = co_await websocket_write(connection->ws, asio::buffer(message.data));
      if (write_error) {
        ended = true;
        break;
      }
      queue->written(burst[i]);
      large = large || message.data.size() >= kLargeMessage;
    }
    burst.clear();
    // Asked after the frame has let go of the queue too, when ended.
    if (large || (ended && queue->bytes.held() >= kLargeMessage)) heap.request(strand);
    if (ended) break;
  }
}

// Closes a provisional connection that the gate has not admitted in time.
void refuse_if_unauthorized(const std::shared_ptr<OpenWebSocket>& connection, pairing::SharedPairingContext pairing,
                            SharedLocalClientRegistry registry, std::string client_id,
                            std::chrono::steady_clock::duration limit) {
  connection->deadline.expires_after(limit);
  connection->deadline.async_wait([weak = std::weak_ptr(connection), pairing = std::move(pairing),
                                   registry = std::move(registry), client_id = std::move(client_id)](auto ec) {
    auto alive = weak.lock();
    if (ec || !alive || alive->closing || pairing::is_client_authorized(*pairing, client_id)) return;
    deliver_to_local_client(*registry, client_id, LocalClose{kRefusedCloseCode, "unauthorized"});
  });
}

// Drops the connection on its strand, without a closing handshake.
std::function<void()> drop_on_strand(async::asio::any_io_executor strand, std::weak_ptr<OpenWebSocket> connection) {
  return [strand, connection] {
    asio::post(strand, [connection] {
      if (auto alive = connection.lock()) alive->close_socket();
    });
  };
}

enum class ReadEnd { Message, Closed, OverBudget };

// Reads one whole message into `buffer`. Before the connection is admitted
// (`stranger` held) the message counts against what strangers hold, within
// the admission limit the socket has then. Once admitted, its first
// kFreeMessageBytes come freely, the rest only as far as the shared inbound
// budget allows, taken a step at a time as the bytes arrive; `held` is what
// the message has taken from it (nothing once it is refused). A frame longer
// than the buffer gets room for all of it at once, at its size rather than
// doubled up to it (the block of a large message just handled serves it, if
// the allocator kept one): an address range, whose pages are only touched
// (and counted) as the budget lets the bytes in.
async::Task<ReadEnd> read_message(LocalWebSocket& ws, beast::flat_buffer& buffer, ByteBudget& inbound,
                                  std::size_t& held, UnauthenticatedSockets::Ticket& stranger) {
  if (stranger.held()) {
    // The WebSocket's own limit refuses a longer message first.
    const auto read = co_await read_stranger_message(ws, buffer, stranger, kAdmissionMessageLimit);
    co_return read == StrangerRead::Message ? ReadEnd::Message : ReadEnd::Closed;
  }
  for (;;) {
    const std::size_t allowed = kFreeMessageBytes + held;
    if (buffer.size() >= allowed) {
      if (!inbound.try_take_or_give_back(kInboundStep, held)) {
        // Refused: its share went back with the refusal, before the close
        // waits on the phone.
        held = 0;
        co_return ReadEnd::OverBudget;
      }
      held += kInboundStep;
      continue;
    }
    auto [ec, read] = co_await websocket_read_some(ws, buffer, allowed - buffer.size());
    if (ec) co_return ReadEnd::Closed;
    if (ws.is_message_done()) co_return ReadEnd::Message;
    const std::size_t wanted = buffer.size() + websocket_frame_remaining(ws);
    if (buffer.capacity() < wanted) buffer.reserve(wanted);
  }
}

// One inbound message while it is read and handled: its bytes, and its
// share of the inbound budget or of what strangers hold, let go at the end
// of its turn however that ends. After a large one the allocator's free
// memory goes back to the system rather than staying with the process.
class InboundMessage {
 public:
  InboundMessage(LocalSocketShared& shared, UnauthenticatedSockets::Ticket& stranger,
                 async::asio::any_io_executor strand)
      : shared_(shared), stranger_(stranger), strand_(std::move(strand)) {}
  ~InboundMessage() {
    free_frame();
    shared_.inbound.give_back(held);
    stranger_.let_go();
    if (large_) shared_.heap.request(strand_);
  }
  InboundMessage(const InboundMessage&) = delete;
  InboundMessage& operator=(const InboundMessage&) = delete;

  // The frame's bytes, once what is needed of them has been read out.
  void free_frame() {
    large_ = large_ || buffer.capacity() >= kLargeMessage;
    buffer = beast::flat_buffer();
  }

  beast::flat_buffer buffer;
  std::size_t held = 0;  // taken from the inbound budget

 private:
  LocalSocketShared& shared_;
  UnauthenticatedSockets::Ticket& stranger_;
  const async::asio::any_io_executor strand_;
  bool large_ = false;
};

bool is_handshake(const protocol::ClientToDaemon& message) {
  return std::holds_alternative<protocol::to_daemon::E2eeHs1>(message);
}

}  // namespace

std::expected<WsAuthQuery, std::string> read_ws_auth_query(std::string_view query) {
  WsAuthQuery out;
  for (auto& [key, value] : net::parse_form_urlencoded(query)) {
    std::optional<std::string>* slot = key == "credential" ? &out.credential : key == "e2ee" ? &out.e2ee : nullptr;
    if (!slot) continue;
    if (*slot) return std::unexpected("invalid query: duplicate field `" + key + "`");
    *slot = std::move(value);
  }
  return out;
}

std::expected<SessionUpgrade, std::string> decide_local_session_upgrade(pairing::PairingContext& pairing,
                                                                        const WsAuthQuery& query) {
  std::optional<std::string_view> credential;
  if (query.credential) credential = *query.credential;
  const auto device = pairing::verify_device_credential(pairing, credential);
  if (device && pairing::enrolled_device_pubkey(pairing, device->device_id)) {
    return std::unexpected(std::string("e2ee_device_requires_sealed_channel"));
  }
  if (query.e2ee && !query.e2ee->empty()) return SessionUpgrade{SessionForm::Provisional, {}};
  if (!device) return std::unexpected(std::string("invalid_credential"));
  return SessionUpgrade{SessionForm::Plaintext, device->device_id};
}

async::Task<void> run_local_client_connection(std::shared_ptr<OpenWebSocket> connection, daemon::DaemonState state,
                                              SessionUpgrade upgrade, LocalSocketShared& shared,
                                              UnauthenticatedSockets::Ticket stranger) {
  const auto strand = co_await asio::this_coro::executor;
  const bool provisional = upgrade.form == SessionForm::Provisional;
  const std::string client_id = core::new_uuid_v4();
  if (!provisional) stranger.leave();

  auto [sender, receiver] = async::make_channel<LocalOutgoing>();
  const auto overflow = [drop = drop_on_strand(strand, connection), client_id, cap = shared.limits.queued_bytes] {
    core::log::warn(kLogTarget, "local client fell behind; its queued messages passed the limit; closing",
                    {{"client_id", client_id}, {"limit", std::to_string(cap)}});
    drop();
  };
  auto queue = std::make_shared<OutgoingQueue>(shared.limits.queued_bytes, overflow);
  register_local_client(*state.local_clients, client_id, std::move(sender), !provisional, queue);
  // Its credential admitted it at the upgrade: messages to it go in the clear.
  if (!provisional) pairing::authorize_unguarded_client(*state.pairing, client_id);
  const auto socket_id = shared.open.add([registry = state.local_clients, client_id] {
    deliver_to_local_client(*registry, client_id, LocalClose{kGoingAwayCloseCode, ""});
  });
  core::log::info(kLogTarget, "local session client connected", {{"client_id", client_id}});
  asio::co_spawn(strand, run_local_client_writer(connection, std::move(receiver), queue, shared.heap), asio::detached);
  if (provisional) {
    refuse_if_unauthorized(connection, state.pairing, state.local_clients, client_id, shared.limits.admission_wait);
  }

  client::ClientHandlerContext handler = daemon::client_handler_context(state, provisional);
  // A plaintext connection's messages are its credential's device's,
  // whichever of that device's connections carries them.
  handler.device = std::move(upgrade.device);
  bool first_frame = provisional;
  bool control_first = false;
  // A ping or pong before a provisional connection's first text ends it.
  connection->ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (!first_frame || kind == websocket::frame_type::close) return;
    control_first = true;
    beast::get_lowest_layer(connection->ws).close();
  });

  for (;;) {
    InboundMessage current(shared, stranger, strand);
    const ReadEnd end =
        co_await read_message(connection->ws, current.buffer, shared.inbound, current.held, stranger);
    if (control_first) {
      core::log::warn(kLogTarget, "e2ee provisional first frame not text; closing", {{"client_id", client_id}});
      break;
    }
    if (end == ReadEnd::OverBudget) {
      core::log::warn(kLogTarget, "inbound messages over their byte limit; refusing a large message",
                      {{"client_id", client_id}, {"limit", std::to_string(shared.inbound.cap())}});
      current.free_frame();
      if (!std::exchange(connection->closing, true)) {
        co_await websocket_close(connection->ws, websocket::close_code::too_big);
      }
      break;
    }
    if (end == ReadEnd::Closed) break;
    if (!connection->ws.got_text()) {
      if (!first_frame) continue;
      core::log::warn(kLogTarget, "e2ee provisional first frame not text; closing", {{"client_id", client_id}});
      break;
    }
    const std::uint64_t arrived = handler.arrivals->next();
    const bool was_first = std::exchange(first_frame, false);
    const std::string_view text(static_cast<const char*>(current.buffer.data().data()), current.buffer.size());
    auto message = protocol::parse_client_to_daemon_text(text);
    // The message holds what it needs; the frame's copy goes before the
    // handling, which may make copies of its own.
    current.free_frame();
    if (!message) {
      // The reader's text without the input it quotes: a frame's content
      // never reaches the log.
      const std::string error = protocol::loggable_error_text(message.error());
      if (was_first) {
        core::log::warn(kLogTarget, "e2ee provisional first frame unparseable; closing",
                        {{"client_id", client_id}, {"error", error}});
        break;
      }
      core::log::debug(kLogTarget, "unsupported local client message", {{"error", error}});
      continue;
    }
    if (was_first && !is_handshake(*message)) {
      core::log::warn(kLogTarget, "e2ee provisional connection's first frame was not e2ee_hs1; closing",
                      {{"client_id", client_id}});
      break;
    }
    {
      // A stranger's handshake or sealed `auth` being answered; where it
      // stands then is set before the answer ends, so that it is never
      // closed as one past its moment in between.
      const auto answering = stranger.answering();
      // Named before the co_await: g++ 12 mis-destroys a temporary built in
      // the full expression that awaits.
      client::Arrival arrival{client_id, arrived};
      co_await client::handle_client_message(handler, std::move(arrival), std::move(*message));
      if (stranger.held() && pairing::is_client_authorized(*state.pairing, client_id)) {
        // Admitted: no longer a stranger, and its messages may be as large
        // as any phone's.
        stranger.leave();
        connection->ws.read_message_max(kSessionMessageLimit);
      } else if (stranger.held()) {
        // Its handshake answered (a channel for an enrolled device), its
        // sealed `auth` is a round trip away: it makes room only after every
        // stranger that has shown less. A refusal takes the channel away.
        const bool handshaken = pairing::has_e2ee_channel(*state.pairing->e2ee_channels, client_id);
        stranger.show(handshaken ? Shown::Handshake : Shown::Socket);
      }
    }
  }

  connection->closing = true;
  connection->deadline.cancel();
  connection->ws.control_callback();
  co_await client::end_client_connection(handler, client_id);
  // A connection without a gate was admitted at the upgrade; its admission ends here too.
  if (!provisional) pairing::end_client(*state.pairing, client_id);
  unregister_local_client(*state.local_clients, client_id);
  shared.open.remove(socket_id);
  stranger.leave();
  core::log::info(kLogTarget, "local session client disconnected", {{"client_id", client_id}});
  beast::get_lowest_layer(connection->ws).close();
}

}  // namespace qv::local
