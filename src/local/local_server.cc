#include "local/local_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "async/sleep.h"
#include "core/log.h"
#include "local/local_clients.h"
#include "local/local_http.h"
#include "local/local_websocket.h"
#include "local/pairing_socket.h"
#include "quillvane-api/server/api_router.h"
#include "quillvane-api/server/http_entry.h"
#include "rest_api/rest_api.h"

namespace qv::local {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

using Request = http::request<http::empty_body>;
using Response = http::response<http::string_body>;

// How long the stop waits for the WebSockets it closed to end.
constexpr std::chrono::seconds kSocketCloseWait{2};
// The body limit a request header read has by default (1 MiB).
constexpr std::uint64_t kUpgradeBodyLimit = 1024 * 1024;
// The most descriptor states registered ahead (some 170 bytes each).
constexpr std::size_t kMaxReservedStates = 16384;

void add_cors_headers(http::fields& fields) {
  fields.set(http::field::access_control_allow_origin, "*");
  fields.set(http::field::vary, "origin, access-control-request-method, access-control-request-headers");
}

Response preflight(const Request& request) {
  Response response{http::status::ok, request.version()};
  add_cors_headers(response);
  response.set(http::field::access_control_allow_methods, "*");
  response.set(http::field::access_control_allow_headers, "*");
  return response;
}

Response text_response(const Request& request, http::status status, std::string body) {
  Response response{status, request.version()};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(body);
  return response;
}

Response unauthorized(const Request& request) {
  Response response{http::status::unauthorized, request.version()};
  response.set(http::field::content_type, "application/json");
  response.body() = R"({"error":"unauthorized"})";
  return response;
}

struct Target {
  std::string path;
  std::string query;
};

Target split_target(std::string_view target) {
  std::string whole = api::origin_form(target);
  const auto mark = whole.find('?');
  if (mark == std::string::npos) return {std::move(whole), {}};
  return {whole.substr(0, mark), whole.substr(mark + 1)};
}

// The state of one plain HTTP connection, on its strand.
struct HttpConnection {
  explicit HttpConnection(tcp::socket socket) : stream(std::move(socket)) {}

  // Closes the socket, unless it has moved on to a WebSocket.
  void close_socket() {
    if (!upgraded) stream.socket().close();
  }

  // The socket moves into a WebSocket, which from now on is what a
  // displacement closes.
  std::shared_ptr<OpenWebSocket> upgrade() {
    // The WebSocket keeps its own time from here.
    stream.expires_never();
    auto socket = std::make_shared<OpenWebSocket>(LocalWebSocket(std::move(stream)));
    upgraded = true;
    stranger.hand_to(socket);
    return socket;
  }

  beast::tcp_stream stream;
  bool busy = false;  // a request is being answered
  bool upgraded = false;
  // Of a connection waiting in a line: set by the first of its ticket being
  // kept here and its entry; the second serves it.
  std::atomic<bool> half_ready{false};
  // Its place among the sockets that have shown no credential, until one of
  // its requests does; an upgrade takes it along.
  UnauthenticatedSockets::Ticket stranger;
};

enum class Next { KeepAlive, Close, Upgraded };

// Accepts the upgrade and runs the WebSocket on this task; the connection
// then no longer counts as HTTP.
async::Task<void> run_upgraded(std::shared_ptr<HttpConnection> connection, const Request& request,
                               beast::flat_buffer& buffer, std::shared_ptr<LocalRouter> router,
                               std::optional<SessionUpgrade> session) {
  const auto socket = connection->upgrade();
  UnauthenticatedSockets::Ticket stranger = std::move(connection->stranger);
  LocalWebSocket& ws = socket->ws;
  // A client may send its first frame with the request: it was read along.
  if (buffer.size() > 0) ws.next_layer().put_back(beast::buffers_to_string(buffer.data()));
  if (router->sockets.upgrading) router->sockets.upgrading();
  // Until it is admitted, a connection's messages are what admission needs.
  // A pairing socket holds its claim to that itself, so as to answer one
  // over it; the WebSocket layer then sets no limit (0).
  const bool admitted = session && session->form == SessionForm::Plaintext;
  configure_local_websocket(ws, admitted ? kSessionMessageLimit : session ? kAdmissionMessageLimit : 0);
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) { add_cors_headers(response); }));
  auto [ec] = co_await websocket_accept(ws, request);
  if (ec) co_return;
  if (session) {
    co_await run_local_client_connection(socket, router->state, *session, router->sockets, std::move(stranger));
  } else {
    co_await run_local_pairing_socket(socket, router->state, router->sockets, std::move(stranger));
  }
}

// A valid upgrade, before it is accepted: a phone whose credential passed
// is no longer a stranger; any other makes room only after strangers that
// have shown nothing.
void take_upgrade_step(UnauthenticatedSockets::Ticket& stranger, std::optional<SessionForm> session) {
  if (session == SessionForm::Plaintext) {
    stranger.leave();
  } else {
    stranger.show(Shown::Socket);
  }
}

async::Task<Next> write_response(HttpConnection& connection, Response response, bool keep_alive,
                                 const LocalRouter& router) {
  add_cors_headers(response);
  response.keep_alive(keep_alive && !router.http.stopping());
  response.prepare_payload();
  auto [ec, written] = co_await http_write(connection.stream, response);
  if (ec || !response.keep_alive()) co_return Next::Close;
  co_return Next::KeepAlive;
}

// Answers one request whose header was read; an upgrade runs to the
// WebSocket's end inside.
async::Task<Next> answer(std::shared_ptr<HttpConnection> connection, beast::flat_buffer& buffer,
                         http::request_parser<http::empty_body>& parser, std::shared_ptr<LocalRouter> router,
                         std::uint64_t http_id) {
  const Request& request = parser.get();
  // A body nobody read would be taken for the next request.
  const bool reusable = request.keep_alive() && parser.is_done();
  if (request.method() == http::verb::options) {
    co_return co_await write_response(*connection, preflight(request), reusable, *router);
  }
  const Target target = split_target(request.target());
  if (target.path == "/" || target.path == "/pair") {
    // The header read sets no body limit (the API's body step has its own);
    // these routes keep the usual one: a larger declared body ends the
    // connection unanswered.
    if (parser.content_length().value_or(0) > kUpgradeBodyLimit) co_return Next::Close;
    if (!websocket::is_upgrade(request)) {
      co_return co_await write_response(
          *connection, text_response(request, http::status::upgrade_required, "expected a WebSocket upgrade"),
          reusable, *router);
    }
    std::optional<SessionUpgrade> session;
    if (target.path == "/") {
      auto query = read_ws_auth_query(target.query);
      if (!query) {
        co_return co_await write_response(*connection, text_response(request, http::status::bad_request, query.error()),
                                          reusable, *router);
      }
      auto form = [&] {
        const auto answering = connection->stranger.answering();
        auto decided = decide_local_session_upgrade(*router->state.pairing, *query);
        // Within the answer, so that it is never closed as one past its
        // moment in between.
        if (decided) take_upgrade_step(connection->stranger, decided->form);
        return decided;
      }();
      if (!form) {
        co_return co_await write_response(*connection, text_response(request, http::status::unauthorized, form.error()),
                                          reusable, *router);
      }
      session = *form;
    } else {
      take_upgrade_step(connection->stranger, std::nullopt);
    }
    router->http.remove(http_id);
    co_await run_upgraded(connection, request, buffer, router, session);
    co_return Next::Upgraded;
  }
  const bool authorized = [&] {
    const auto answering = connection->stranger.answering();
    return require_credential_header(*router->state.pairing, request);
  }();
  if (!authorized) co_return co_await write_response(*connection, unauthorized(request), reusable, *router);
  connection->stranger.leave();
  // The API writes its own reply; it gets the same cross-origin headers, and
  // no keep-alive once the server is stopping.
  const api::ReplyDecorator decorate = [&http_set = router->http](http::fields& reply, bool& keep_alive) {
    add_cors_headers(reply);
    if (http_set.stopping()) keep_alive = false;
  };
  const bool open = co_await api::serve_api_request(*router->api, connection->stream, buffer, parser, decorate,
                                                    router->sockets.limits.body_wait);
  co_return open ? Next::KeepAlive : Next::Close;
}

// Serves a connection counted among the strangers already, on its strand.
async::Task<void> serve_http_connection(std::shared_ptr<HttpConnection> connection, std::shared_ptr<LocalRouter> router) {
  const auto strand = co_await asio::this_coro::executor;
  const OpenConnections::Held counted(router->sockets.connections, strand);
  const auto http_id = router->http.add([strand, weak = std::weak_ptr(connection)] {
    asio::post(strand, [weak] {
      auto alive = weak.lock();
      if (alive && !alive->busy) alive->close_socket();
    });
  });
  beast::flat_buffer buffer;
  Next next = Next::KeepAlive;
  while (next == Next::KeepAlive && !router->http.stopping()) {
    http::request_parser<http::empty_body> parser;
    // So a large declared length reaches the API's body step and its 413.
    parser.body_limit(boost::none);
    connection->busy = false;
    // Also bounds the writing of the answers that are not the API's.
    connection->stream.expires_after(router->sockets.limits.header_wait);
    auto [ec, read] = co_await http_read_header(connection->stream, buffer, parser);
    if (ec) break;
    connection->busy = true;
    next = co_await answer(connection, buffer, parser, router, http_id);
  }
  if (next == Next::Upgraded) co_return;
  boost::system::error_code ignored;
  connection->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  router->http.remove(http_id);
}

// Counts the accepted connection among the strangers, deciding at once
// whether it enters, waits in its address's line or is closed; it is served
// as it enters. Only where the room is full of connections within their
// moment, each from an address holding one, and its own address holds none,
// does it wait for room, and nothing more is accepted meanwhile.
async::Task<void> admit(std::shared_ptr<HttpConnection> connection, std::string source,
                        const std::shared_ptr<LocalRouter>& router) {
  UnauthenticatedSockets& strangers = router->sockets.strangers;
  const auto strand = connection->stream.get_executor();
  for (;;) {
    const auto serve = [connection, router, strand] {
      asio::co_spawn(strand, serve_http_connection(connection, router), asio::detached);
    };
    // Its entry from a line may come on another thread before its ticket is kept.
    const auto serve_when_ready = [connection, serve] {
      if (connection->half_ready.exchange(true)) serve();
    };
    auto entry = strangers.admit(strand, source, serve_when_ready);
    switch (entry.admission) {
      case UnauthenticatedSockets::Admission::Entered:
        connection->stranger = std::move(entry.ticket);
        // Before anything can choose it to make room: its close reaches the socket.
        connection->stranger.hand_to(connection);
        serve();
        co_return;
      case UnauthenticatedSockets::Admission::Lined:
        connection->stranger = std::move(entry.ticket);
        connection->stranger.hand_to(connection);
        serve_when_ready();
        co_return;
      case UnauthenticatedSockets::Admission::Refused:
        co_return;  // closed as it goes
      case UnauthenticatedSockets::Admission::NoRoom:
        co_await (strangers.changed().notified() || async::sleep_for(strangers.until_room(source)));
        break;
    }
  }
}

// Lets in those waiting in lines as their turn comes.
async::Task<void> let_in_lined(UnauthenticatedSockets& strangers) {
  for (;;) {
    const auto next = strangers.let_in_lined();
    if (next) {
      co_await (strangers.line_changed().notified() || async::sleep_for(*next));
    } else {
      co_await strangers.line_changed().notified();
    }
  }
}

async::Task<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<LocalRouter> router) {
  const auto executor = acceptor.get_executor();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(executor), kNoThrow);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      core::log::warn(kLogTarget, "local listener accept failed", {{"error", ec.message()}});
      // Out of descriptors: give the connections a moment to end.
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
        co_await async::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    boost::system::error_code no_peer;
    std::string source = router->sockets.source_of(socket.remote_endpoint(no_peer).address());
    // Decided here, before the next accept, so that each newcomer finds
    // those before it counted.
    co_await admit(std::make_shared<HttpConnection>(std::move(socket)), std::move(source), router);
  }
}

// asio keeps the state of every descriptor it has registered, for reuse,
// and never frees it. Taken one at a time as connections come, each lands
// among that connection's own memory and, once the connection has gone,
// keeps a page of it resident: after thousands of connections, megabytes.
// Registering as many as strangers may hold, all at once before serving,
// puts them side by side; connections then take these.
void reserve_descriptor_states(async::asio::any_io_executor executor, std::size_t count) {
  std::vector<tcp::socket> sockets;
  sockets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    boost::system::error_code ec;
    sockets.emplace_back(executor).open(tcp::v4(), ec);
    if (ec) break;  // out of descriptors: these will do
  }
}

}  // namespace

std::uint64_t HttpConnectionSet::add(std::function<void()> close_if_idle) { return set_.add(std::move(close_if_idle)); }
void HttpConnectionSet::remove(std::uint64_t id) { set_.remove(id); }
void HttpConnectionSet::stop() {
  stopping_ = true;
  set_.close_all();
}
bool HttpConnectionSet::stopping() const { return stopping_; }
bool HttpConnectionSet::empty() const { return set_.empty(); }

LocalRouter::LocalRouter(daemon::DaemonState given, const LocalServerLimits& limits, HeapRelease heap)
    : state(std::move(given)), sockets(limits, std::move(heap)) {}

LocalRouter::~LocalRouter() = default;

std::shared_ptr<LocalRouter> build_local_router(daemon::DaemonState state, const LocalServerLimits& limits,
                                                HeapRelease heap) {
  auto router = std::make_shared<LocalRouter>(std::move(state), limits, std::move(heap));
  router->api = std::make_unique<api::ApiRouter>(
      api::build_api_router(std::make_shared<rest_api::RestApi>(*router->state.sessions)));
  return router;
}

bool require_credential_header(pairing::PairingContext& pairing, const http::fields& headers) {
  const auto found = headers.find(kCredentialHeader);
  if (found == headers.end()) return false;
  const std::string_view value(found->value().data(), found->value().size());
  for (unsigned char byte : value) {
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  const auto device = pairing::verify_device_credential(pairing, value);
  return device && !pairing::enrolled_device_pubkey(pairing, device->device_id);
}

std::expected<tcp::acceptor, std::string> bind_local_listener(async::asio::any_io_executor executor,
                                                              std::uint16_t port) {
  // As many as half the descriptors, strangers or not: phones' too.
  const std::size_t reserved = std::min(process_descriptor_limit() / 2, kMaxReservedStates);
  reserve_descriptor_states(executor, reserved);
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return acceptor;
}

async::Task<std::expected<void, std::string>> serve_local_http(tcp::acceptor& acceptor,
                                                               std::shared_ptr<LocalRouter> router,
                                                               async::Task<void> shutdown) {
  co_await (accept_loop(acceptor, router) || let_in_lined(router->sockets.strangers) || std::move(shutdown));
  boost::system::error_code ignored;
  acceptor.close(ignored);
  // Those waiting in lines are never served.
  router->sockets.strangers.drop_lined();
  router->http.stop();
  while (!router->http.empty()) co_await async::sleep_for(std::chrono::milliseconds(10));
  co_return std::expected<void, std::string>{};
}

async::Task<void> close_local_sockets(LocalRouter& router) {
  router.sockets.open.close_all();
  co_await wait_until_empty(router.sockets.open, kSocketCloseWait);
}

}  // namespace qv::local
