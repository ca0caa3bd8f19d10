// The client side of one JSON-RPC 2.0 connection to an agent: one JSON
// message per line over the agent's standard output (read) and standard input
// (written).
//
//   Connection conn(ex, std::move(agent_stdout), std::move(agent_stdin));
//   conn.on_request("session/request_permission", handler);
//   conn.on_notification("session/update", handler);
//   auto failure = co_await conn.run(main_task(conn));   // main sends requests
//
// Incoming messages are handled one at a time, in arrival order, on the
// connection's strand: a handler's effects are applied in the agent's order,
// and a handler must not wait for the agent (it would stop the reading). A
// request handler that needs time returns "answer later" and answers through
// its Responder, usually from a task handed to the TaskRunner. Requests and
// notifications without a handler get "Method not found" and are ignored
// respectively. Notifications of one method that arrive together (read in
// one go, with no other message between them) reach a batch handler as one
// list, so a busy agent costs one handler call per read, not one per line.
//
// A failure of the connection itself (a message over the size limit) ends
// the run at once: `main` is abandoned and the failure is the result. When
// the agent closes its output, or its input refuses a write (it exited, or
// closed it), requests fail from then on and `main` runs on until it
// returns; closed() tells it. A request the agent never got fails with
// not_delivered_error(), and is never sent afterwards.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acp/rpc_error.h"
#include "async/asio.h"
#include "async/oneshot.h"
#include "json/json.h"
#include "proc/pipe.h"

namespace qv::acp {

namespace asio = boost::asio;
using qv::json::Json;

namespace detail {
struct ConnectionState;
}

// Answers one agent request, at most once, from any thread, also after the
// handler has returned. Copies share the answer.
class Responder {
 public:
  Responder(std::shared_ptr<detail::ConnectionState> state, Json id);

  // False when the request was already answered or the connection is closed.
  bool respond(Json result);
  bool respond_error(const RpcError& error);
  bool answered() const { return answered_->load(); }

 private:
  std::shared_ptr<detail::ConnectionState> state_;
  Json id_;
  std::shared_ptr<std::atomic<bool>> answered_;
};

// Runs tasks for as long as the connection runs: a task still running when
// the connection closes is cancelled (its pending waits end with
// operation_aborted).
class TaskRunner {
 public:
  explicit TaskRunner(std::shared_ptr<detail::ConnectionState> state) : state_(std::move(state)) {}

  // The error text when the connection no longer accepts tasks.
  std::expected<void, std::string> spawn(async::Task<void> task) const;

 private:
  std::shared_ptr<detail::ConnectionState> state_;
};

struct RequestContext {
  std::string method;
  Json params;  // null when the request had none
  Responder responder;
  TaskRunner tasks;
};

// A value: the result to send now. nullopt: the handler keeps the responder
// and answers later. An error: sent as the request's error.
using HandlerResult = std::expected<std::optional<Json>, RpcError>;
using RequestHandler = std::function<async::Task<HandlerResult>(RequestContext)>;
using NotificationHandler = std::function<async::Task<void>(Json params)>;
using NotificationBatchHandler = std::function<async::Task<void>(std::vector<Json> params)>;

// A request on its way: sent when made, its answer awaited with reply().
class SentRequest {
 public:
  explicit SentRequest(async::OneShotReceiver<std::expected<Json, RpcError>> answer) : answer_(std::move(answer)) {}
  // The result, the agent's error, or an internal error once the connection
  // has closed. Await it once.
  async::Task<std::expected<Json, RpcError>> reply();

 private:
  async::OneShotReceiver<std::expected<Json, RpcError>> answer_;
};

class Connection {
 public:
  // from_agent: the agent's standard output; to_agent: its standard input.
  Connection(asio::any_io_executor ex, proc::PipeReader from_agent, proc::PipeWriter to_agent);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Register before run().
  void on_request(std::string method, RequestHandler handler);
  void on_notification(std::string method, NotificationHandler handler);
  void on_notifications(std::string method, NotificationBatchHandler handler);

  // Sends a request and waits for its response: the result, the agent's
  // error, or an internal error once the connection has closed.
  async::Task<std::expected<Json, RpcError>> request(std::string method, Json params);
  // Sends a request at once, so that whatever is sent after it reaches the
  // agent after it; the error when the connection has closed (nothing sent).
  // Its answer is not_delivered_error() when the connection closes before
  // the agent's input took it.
  std::expected<SentRequest, RpcError> send_request(std::string method, Json params);
  // False when the connection is closed.
  bool notify(std::string method, Json params);

  TaskRunner task_runner() const;

  // Carries the traffic while main runs. When main returns, the tasks of
  // the TaskRunner are cancelled and may still answer the agent; then the
  // connection closes and its reading and writing end. When the agent closes
  // its output first, or its input refuses a write, main's outstanding and
  // later requests fail. When the connection fails (an oversized message, a
  // reader failure), main is cancelled and the failure returned. Call once.
  async::Task<std::optional<RpcError>> run(async::Task<void> main);

  // Completes once the connection is closed (by either side).
  async::Task<void> closed();
  bool is_closed() const;
  // The lines the agent has written so far: what it said since a request
  // went tells whether it can have acted on it.
  uint64_t lines_received() const;

  // Stops the traffic; safe from any thread, more than once.
  void close();

 private:
  struct Io;
  std::shared_ptr<detail::ConnectionState> state_;
  std::shared_ptr<Io> io_;
};

// The error of requests that meet a closed connection.
RpcError connection_closed_error();
bool is_connection_closed(const RpcError& error);
// The error of a request whose line the agent's input never took: the agent
// cannot have acted on it.
RpcError not_delivered_error();
bool is_not_delivered(const RpcError& error);

}  // namespace qv::acp
