#include "local/pairing_socket.h"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "core/log.h"
#include "core/utf8.h"
#include "json/codec.h"
#include "json/json.h"
#include "json/writer.h"
#include "local/local_clients.h"
#include "pairing/local_pairing_codes.h"

namespace qv::json {
template <>
struct Record<local::LocalClaim> {
  using T = local::LocalClaim;
  static constexpr std::string_view name = "LocalClaim";
  static constexpr auto fields =
      std::tuple{req("code", &T::code), dflt("device_name", &T::device_name), dflt("device_pubkey", &T::device_pubkey)};
};
}  // namespace qv::json

namespace qv::local {
namespace {

namespace asio = boost::asio;

// Closes with `reason` unless a close is already under way (ours, or the
// daemon's at stop): only one may be.
async::Task<void> close_pairing_socket(std::shared_ptr<OpenWebSocket> connection, websocket::close_reason reason) {
  if (std::exchange(connection->closing, true)) co_return;
  co_await websocket_close(connection->ws, reason);
}

// A phone sends its claim as soon as it is connected; a socket that has
// sent nothing by `limit` is dropped, so silent sockets cannot pile up.
void drop_unless_claimed(const std::shared_ptr<OpenWebSocket>& connection, std::chrono::steady_clock::duration limit) {
  connection->deadline.expires_after(limit);
  connection->deadline.async_wait([weak = std::weak_ptr(connection)](auto ec) {
    auto alive = weak.lock();
    if (ec || !alive) return;
    core::log::debug(kLogTarget, "pairing socket sent no claim in time; closing");
    alive->close_socket();
  });
}

std::string accepted_frame(const pairing::LocalDeviceCredential& minted, const pairing::PairingContext& context) {
  json::Json frame = json::Json::object();
  frame["event"] = "accepted";
  frame["device_id"] = minted.device_id;
  frame["device_credential"] = minted.credential;
  frame["daemon_id"] = context.daemon_id;
  frame["machine_name"] = context.machine_name;
  return json::dump(frame);
}

// The name the phone gave, as sent, unless nothing is left of it trimmed.
std::string device_name_of(const LocalClaim& claim) {
  if (claim.device_name && !core::trim_unicode_whitespace(*claim.device_name).empty()) return *claim.device_name;
  return "phone";
}

// The reply to a readable claim.
std::string answer_claim(const LocalClaim& claim, const daemon::DaemonState& state) {
  using Kind = pairing::LocalClaimOutcome::Kind;
  const auto outcome = pairing::claim_local_pairing_code(*state.local_codes, claim.code);
  switch (outcome.kind) {
    case Kind::WrongCode: return local_pairing_error_frame("wrong_code", outcome.attempts_left);
    case Kind::Expired: return local_pairing_error_frame("expired");
    case Kind::TooManyAttempts: return local_pairing_error_frame("too_many_attempts");
    case Kind::Accepted: break;
  }
  const std::string name = device_name_of(claim);
  auto minted = pairing::mint_local_device_credential(*state.pairing, name, claim.device_pubkey);
  if (!minted) {
    core::log::error(kLogTarget, "local mint failed", {{"error", minted.error().message()}});
    return local_pairing_error_frame("mint_failed");
  }
  core::log::info(kLogTarget, "minted local pairing credential", {{"device_id", minted->device_id}});
  // The `quillvane pair` conversation that shows this code hears of it.
  pairing::report_local_pairing_claimed(*state.local_codes, claim.code,
                                        {.device_name = name, .machine_name = state.pairing->machine_name});
  return accepted_frame(*minted, *state.pairing);
}

}  // namespace

std::expected<LocalClaim, json::ReadError> read_local_claim(std::string_view text) {
  return json::read_text<LocalClaim>(text);
}

std::string local_pairing_error_frame(std::string_view reason, std::uint32_t attempts_left) {
  json::Json frame = json::Json::object();
  frame["event"] = "error";
  frame["reason"] = reason;
  if (reason == "wrong_code") frame["attempts_left"] = attempts_left;
  return json::dump(frame);
}

async::Task<void> run_local_pairing_socket(std::shared_ptr<OpenWebSocket> connection, daemon::DaemonState state,
                                           LocalSocketShared& shared, UnauthenticatedSockets::Ticket stranger) {
  const auto strand = co_await asio::this_coro::executor;
  const auto socket_id = shared.open.add([strand, weak = std::weak_ptr(connection)] {
    asio::post(strand, [weak] {
      auto alive = weak.lock();
      if (!alive) return;
      asio::co_spawn(alive->ws.get_executor(),
                     close_pairing_socket(alive, websocket::close_reason(websocket::close_code::going_away)),
                     asio::detached);
    });
  });
  drop_unless_claimed(connection, shared.limits.claim_wait);

  // A ping or pong instead of the claim ends the connection without a reply.
  bool control_frame = false;
  connection->ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) return;
    control_frame = true;
    beast::get_lowest_layer(connection->ws).close();
  });
  beast::flat_buffer buffer;
  const StrangerRead read = co_await read_stranger_message(connection->ws, buffer, stranger, kAdmissionMessageLimit);
  connection->deadline.cancel();
  connection->ws.control_callback();
  if (read != StrangerRead::Ended && !control_frame && connection->ws.got_text() && !connection->closing) {
    connection->ws.text(true);
    if (read == StrangerRead::TooLarge) {
      // Refused unread, as a claim that cannot be read is; then closed as
      // too big, the rest of it left to the closing handshake.
      std::string frame = local_pairing_error_frame("bad_request");
      auto [write_error, written] = co_await websocket_write(connection->ws, asio::buffer(frame));
      if (!write_error) {
        co_await close_pairing_socket(connection, websocket::close_reason(websocket::close_code::too_big));
      }
    } else if (auto claim = read_local_claim(beast::buffers_to_string(buffer.data())); !claim) {
      // Dropped at once, without a closing handshake.
      std::string frame = local_pairing_error_frame("bad_request");
      co_await websocket_write(connection->ws, asio::buffer(frame));
    } else {
      bool written_whole = false;
      {
        // Answering until the answer is written: a credential minted for a
        // code now spent must reach the phone.
        const auto answering = stranger.answering();
        std::string frame = answer_claim(*claim, state);
        auto [write_error, written] = co_await websocket_write(connection->ws, asio::buffer(frame));
        written_whole = !write_error;
      }
      if (written_whole) co_await close_pairing_socket(connection, websocket::close_reason{});
    }
  }
  shared.open.remove(socket_id);
  beast::get_lowest_layer(connection->ws).close();
}

}  // namespace qv::local
