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
// respectively.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "acp/rpc_error.h"
#include "async/asio.h"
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

  // Sends a request and waits for its response: the result, the agent's
  // error, or an internal error once the connection has closed.
  async::Task<std::expected<Json, RpcError>> request(std::string method, Json params);
  // False when the connection is closed.
  bool notify(std::string method, Json params);

  TaskRunner task_runner() const;

  // Carries the traffic while main runs, then closes the connection and
  // waits for its reading and writing to end. When the agent closes its end
  // first, main's outstanding and later requests fail. Returns the failure of
  // the connection itself (an oversized message), if any. Call once.
  async::Task<std::optional<RpcError>> run(async::Task<void> main);

  // Stops the traffic; safe from any thread, more than once.
  void close();

 private:
  struct Io;
  std::shared_ptr<detail::ConnectionState> state_;
  std::shared_ptr<Io> io_;
};

// The error of requests that meet a closed connection.
RpcError connection_closed_error();

}  // namespace qv::acp
