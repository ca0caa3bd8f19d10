#include "local/session_socket.h"

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "async/sleep.h"
#include "client/client_handler.h"
#include "core/log.h"
#include "core/uuid.h"
#include "local/local_clients.h"
#include "net/form_urlencoded.h"
#include "protocol/client_message.h"

namespace qv::local {
namespace {

namespace asio = boost::asio;

// A burst of queued messages written together: bounded so a long queue still
// lets each write finish (and the next burst start) in good time.
constexpr std::size_t kBurstMessages = 256;
constexpr std::size_t kBurstBytes = std::size_t{1} << 20;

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
async::Task<void> run_local_client_writer(std::shared_ptr<OpenWebSocket> connection,
                                          async::Receiver<LocalOutgoing> messages) {
  std::vector<LocalOutgoing> burst;
  for (;;) {
    auto [ec, first] = co_await messages.recv(kNoThrow);
    if (ec || !first) co_return;
    take_burst(messages, std::move(*first), burst);
    net::BurstWrites writes(connection->ws);
    for (std::size_t i = 0; i < burst.size(); ++i) {
      if (connection->closing) co_return;
      writes.before_write(i + 1 < burst.size());
      if (auto* close = std::get_if<LocalClose>(&burst[i])) {
        co_await connection->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(close->code), close->reason), kNoThrow);
        co_return;
      }
      const auto& message = std::get<outbound::WsMessage>(burst[i]);
      connection->ws.text(message.kind == outbound::WsKind::Text);
      auto [write_error, written] = co_await connection->ws.async_write(asio::buffer(message.data), kNoThrow);
      if (write_error) co_return;
    }
  }
}

// Closes a provisional connection that the gate has not admitted in time.
async::Task<void> refuse_if_unauthorized(std::weak_ptr<OpenWebSocket> connection,
                                         pairing::SharedPairingContext pairing, SharedLocalClientRegistry registry,
                                         std::string client_id, std::chrono::steady_clock::duration limit) {
  co_await async::sleep_for(limit);
  auto alive = connection.lock();
  if (!alive || alive->closing || pairing::is_client_authorized(*pairing, client_id)) co_return;
  deliver_to_local_client(*registry, client_id, LocalClose{kRefusedCloseCode, "unauthorized"});
}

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

std::expected<SessionForm, std::string> decide_local_session_upgrade(pairing::PairingContext& pairing,
                                                                     const WsAuthQuery& query) {
  std::optional<std::string_view> credential;
  if (query.credential) credential = *query.credential;
  const auto device = pairing::verify_device_credential(pairing, credential);
  if (device && pairing::enrolled_device_pubkey(pairing, device->device_id)) {
    return std::unexpected(std::string("e2ee_device_requires_sealed_channel"));
  }
  if (query.e2ee && !query.e2ee->empty()) return SessionForm::Provisional;
  if (!device) return std::unexpected(std::string("invalid_credential"));
  return SessionForm::Plaintext;
}

async::Task<void> run_local_client_connection(LocalWebSocket ws, daemon::DaemonState state, SessionForm form,
                                              LocalSocketSet& sockets, SessionSocketOptions options) {
  const auto strand = co_await asio::this_coro::executor;
  const bool provisional = form == SessionForm::Provisional;
  const std::string client_id = core::new_uuid_v4();
  auto connection = std::make_shared<OpenWebSocket>(std::move(ws));

  auto [sender, receiver] = async::make_channel<LocalOutgoing>();
  register_local_client(*state.local_clients, client_id, std::move(sender), !provisional);
  const auto socket_id = sockets.add([registry = state.local_clients, client_id] {
    deliver_to_local_client(*registry, client_id, LocalClose{kGoingAwayCloseCode, ""});
  });
  core::log::info(kLogTarget, "local session client connected", {{"client_id", client_id}});
  asio::co_spawn(strand, run_local_client_writer(connection, std::move(receiver)), asio::detached);
  if (provisional) {
    asio::co_spawn(strand,
                   refuse_if_unauthorized(connection, state.pairing, state.local_clients, client_id, options.auth_limit),
                   asio::detached);
  }

  const client::ClientHandlerContext handler = daemon::client_handler_context(state, provisional);
  bool first_frame = provisional;
  bool control_first = false;
  // A ping or pong before a provisional connection's first text ends it.
  connection->ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (!first_frame || kind == websocket::frame_type::close) return;
    control_first = true;
    beast::get_lowest_layer(connection->ws).close();
  });

  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, read] = co_await connection->ws.async_read(buffer, kNoThrow);
    if (control_first) {
      core::log::warn(kLogTarget, "e2ee provisional first frame not text; closing", {{"client_id", client_id}});
      break;
    }
    if (ec) break;
    if (!connection->ws.got_text()) {
      if (!first_frame) continue;
      core::log::warn(kLogTarget, "e2ee provisional first frame not text; closing", {{"client_id", client_id}});
      break;
    }
    const bool was_first = std::exchange(first_frame, false);
    auto message = protocol::parse_client_to_daemon_text(beast::buffers_to_string(buffer.data()));
    if (!message) {
      if (was_first) {
        core::log::warn(kLogTarget, "e2ee provisional first frame unparseable; closing",
                        {{"client_id", client_id}, {"error", message.error().text()}});
        break;
      }
      core::log::debug(kLogTarget, "unsupported local client message", {{"error", message.error().text()}});
      continue;
    }
    if (was_first && !is_handshake(*message)) {
      core::log::warn(kLogTarget, "e2ee provisional connection's first frame was not e2ee_hs1; closing",
                      {{"client_id", client_id}});
      break;
    }
    co_await client::handle_client_message(handler, client_id, std::move(*message));
  }

  connection->closing = true;
  connection->ws.control_callback();
  co_await client::end_client_connection(handler, client_id);
  unregister_local_client(*state.local_clients, client_id);
  sockets.remove(socket_id);
  core::log::info(kLogTarget, "local session client disconnected", {{"client_id", client_id}});
  beast::get_lowest_layer(connection->ws).close();
}

}  // namespace qv::local
