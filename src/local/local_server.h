// The local server's one listener: the session WebSocket "/", the pairing
// WebSocket "/pair", and every other path as the HTTP API behind the
// credential guard, all inside a cross-origin policy that allows any origin.
//
//   auto router = build_local_router(state);
//   auto served = co_await serve_local_http(acceptor, router, shutdown_trigger());
//   // the trigger fired: no new connections; requests in flight were answered
//   co_await close_local_sockets(*router);   // the WebSockets, closed 1001
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>

#include "async/asio.h"
#include "daemon/daemon_state.h"
#include "local/local_limits.h"
#include "local/session_socket.h"
#include "local/socket_set.h"
#include "pairing/pairing_context.h"

namespace qv::api {
class ApiRouter;
}

namespace qv::local {

using tcp = boost::asio::ip::tcp;

inline constexpr std::string_view kCredentialHeader = "x-quillvane-credential";

// The plain HTTP connections of the server (upgraded ones leave it), so the
// graceful stop can close the idle ones and wait for those answering.
class HttpConnectionSet {
 public:
  // `close_if_idle` runs (once) when the stop begins.
  std::uint64_t add(std::function<void()> close_if_idle);
  void remove(std::uint64_t id);
  void stop();
  bool stopping() const;
  bool empty() const;

 private:
  LocalSocketSet set_;
  std::atomic<bool> stopping_{false};
};

struct LocalRouter {
  LocalRouter(daemon::DaemonState given, const LocalServerLimits& limits, HeapRelease heap);
  ~LocalRouter();

  daemon::DaemonState state;
  // The limits, the upgraded WebSockets, the inbound byte budget and the
  // sockets that have shown no credential yet (plain HTTP ones included).
  LocalSocketShared sockets;
  HttpConnectionSet http;
  // The HTTP API over the run's session manager, behind the credential guard.
  // Held by pointer so that this header need not bring the API's own.
  std::unique_ptr<api::ApiRouter> api;
};

// `heap` hands memory back after large messages (tests count its trims).
std::shared_ptr<LocalRouter> build_local_router(daemon::DaemonState state,
                                                const LocalServerLimits& limits = local_server_limits_from_env(),
                                                HeapRelease heap = HeapRelease());

// The API guard: the first `x-quillvane-credential` value, when every byte is
// a tab or printable ASCII, must verify as a paired device's credential that
// is not enrolled for end-to-end encryption (such a device talks only over a
// sealed channel).
bool require_credential_header(pairing::PairingContext& pairing, const boost::beast::http::fields& headers);

// Binds 0.0.0.0:port for the local server; the error is the system's text.
// First registers (and lets go of) as many sockets as half the descriptors, so
// the state asio keeps for each lies in one block rather than scattered.
std::expected<tcp::acceptor, std::string> bind_local_listener(async::asio::any_io_executor executor,
                                                              std::uint16_t port);

// Serves until `shutdown` completes, then stops accepting, closes idle
// connections and returns once the requests in flight are answered (no time
// limit for the operations themselves; the limits bound each read and
// write). Each accepted connection is decided at once among the strangers
// (`UnauthenticatedSockets::admit`): served, served once its address's
// line lets it in, or closed; only where the room is full of connections
// within their moment, each from an address holding one, and its own holds
// none, does it wait for room, and later connections in the listener's
// queue.
// Upgraded WebSockets run on; `close_local_sockets` ends them. A failed
// accept is logged and serving goes on.
async::Task<std::expected<void, std::string>> serve_local_http(tcp::acceptor& acceptor,
                                                               std::shared_ptr<LocalRouter> router,
                                                               async::Task<void> shutdown);

// Closes every session and pairing WebSocket (1001) and waits a short while
// for them to end.
async::Task<void> close_local_sockets(LocalRouter& router);

}  // namespace qv::local
