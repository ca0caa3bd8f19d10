#include "acp/connection.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "async/channel.h"
#include "core/log.h"
#include "async/oneshot.h"
#include "json/reader.h"
#include "json/writer.h"

namespace qv::acp {

namespace {

// Larger lines end the connection instead of growing the buffer without end.
constexpr size_t kMaxLineBytes = 64u << 20;
// Each read zero-fills this much, so it stays small; lines span reads anyway.
constexpr size_t kReadChunkBytes = 16u << 10;

using Reply = std::expected<Json, RpcError>;

constexpr std::string_view kLog = "quillvane::acp";

}  // namespace

RpcError connection_closed_error() { return RpcError::internal(Json("agent connection closed")); }

namespace detail {

struct ConnectionState {
  explicit ConnectionState(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}

  asio::strand<asio::any_io_executor> strand;

  // Set before the traffic starts, read only afterwards.
  std::unordered_map<std::string, RequestHandler> request_handlers;
  std::unordered_map<std::string, NotificationHandler> notification_handlers;

  std::mutex mutex;
  bool closed = false;
  async::Sender<std::string> out;  // lines for the writer
  uint64_t next_id = 0;
  std::map<uint64_t, async::OneShotSender<Reply>> pending;
  uint64_t next_task = 0;
  std::map<uint64_t, std::shared_ptr<asio::cancellation_signal>> tasks;

  bool is_closed() {
    std::lock_guard lock(mutex);
    return closed;
  }

  bool send(const Json& message) {
    std::string line = qv::json::dump(message);
    line.push_back('\n');
    std::lock_guard lock(mutex);
    if (closed) return false;
    return out.send(std::move(line));
  }

  // Fails the pending requests, refuses new traffic, lets the writer drain
  // and end, and cancels the running tasks.
  void close() {
    std::map<uint64_t, async::OneShotSender<Reply>> failed;
    std::map<uint64_t, std::shared_ptr<asio::cancellation_signal>> cancelled;
    async::Sender<std::string> writer;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      failed.swap(pending);
      cancelled.swap(tasks);
      writer = std::move(out);
    }
    for (auto& [id, tx] : failed) tx.send(std::unexpected(connection_closed_error()));
    writer.close();
    if (!cancelled.empty()) {
      // A cancellation signal is emitted on the executor its task runs on.
      asio::post(strand, [cancelled = std::move(cancelled)] {
        for (auto& [id, signal] : cancelled) signal->emit(asio::cancellation_type::terminal);
      });
    }
  }
};

}  // namespace detail

// --- Responder -------------------------------------------------------------

Responder::Responder(std::shared_ptr<detail::ConnectionState> state, Json id)
    : state_(std::move(state)), id_(std::move(id)), answered_(std::make_shared<std::atomic<bool>>(false)) {}

bool Responder::respond(Json result) {
  if (answered_->exchange(true)) return false;
  return state_->send(Json{{"jsonrpc", "2.0"}, {"id", id_}, {"result", std::move(result)}});
}

bool Responder::respond_error(const RpcError& error) {
  if (answered_->exchange(true)) return false;
  return state_->send(Json{{"jsonrpc", "2.0"}, {"id", id_}, {"error", error.to_json()}});
}

// --- TaskRunner ------------------------------------------------------------

std::expected<void, std::string> TaskRunner::spawn(async::Task<void> task) const {
  auto signal = std::make_shared<asio::cancellation_signal>();
  uint64_t id;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return std::unexpected(std::string("agent connection closed"));
    id = state_->next_task++;
    state_->tasks.emplace(id, signal);
  }
  // The handler keeps the signal alive for as long as its slot is bound.
  asio::co_spawn(state_->strand, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), [state = state_, id, signal](std::exception_ptr) {
                   std::lock_guard lock(state->mutex);
                   state->tasks.erase(id);
                 }));
  return {};
}

// --- Connection ------------------------------------------------------------

struct Connection::Io {
  Io(proc::PipeReader in, proc::PipeWriter out) : from_agent(std::move(in)), to_agent(std::move(out)) {}
  proc::PipeReader from_agent;
  proc::PipeWriter to_agent;
  // Ends the reader; emitted on the strand.
  asio::cancellation_signal stop_reading;
};

namespace {

async::Task<void> handle_request(std::shared_ptr<detail::ConnectionState> state, Json id, std::string method,
                                 Json params) {
  Responder responder(state, std::move(id));
  auto it = state->request_handlers.find(method);
  if (it == state->request_handlers.end()) {
    responder.respond_error(RpcError::method_not_found(method));
    co_return;
  }
  HandlerResult result;
  try {
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    RequestContext context{std::move(method), std::move(params), responder, TaskRunner(state)};
    result = co_await it->second(std::move(context));
  } catch (const std::exception& e) {
    result = std::unexpected(RpcError::internal(Json(e.what())));
  }
  if (!result) {
    responder.respond_error(result.error());
  } else if (result->has_value()) {
    responder.respond(std::move(**result));
  }
}

async::Task<void> handle_notification(std::shared_ptr<detail::ConnectionState> state, std::string method,
                                      Json params) {
  auto it = state->notification_handlers.find(method);
  if (it == state->notification_handlers.end()) {
    core::log::debug(kLog, "agent notification without handler; ignoring", {{"method", method}});
    co_return;
  }
  try {
    co_await it->second(std::move(params));
  } catch (const std::exception& e) {
    // A notification has nobody to answer; the handler's failure stays here.
    core::log::warn(kLog, "agent notification handler failed", {{"method", method}, {"error", e.what()}});
  }
}

void handle_response(detail::ConnectionState& state, const Json& message) {
  const Json& id = message["id"];
  if (!id.is_number_unsigned()) {
    core::log::debug(kLog, "agent response with a foreign id; ignoring");
    return;
  }
  async::OneShotSender<Reply> tx;
  {
    std::lock_guard lock(state.mutex);
    auto it = state.pending.find(id.get<uint64_t>());
    if (it == state.pending.end()) {
      core::log::debug(kLog, "agent response for no open request; ignoring", {{"id", id.get<uint64_t>()}});
      return;
    }
    tx = std::move(it->second);
    state.pending.erase(it);
  }
  if (auto error = message.find("error"); error != message.end()) {
    tx.send(std::unexpected(RpcError::from_json(*error)));
  } else if (auto result = message.find("result"); result != message.end()) {
    tx.send(*result);
  } else {
    tx.send(Json(nullptr));
  }
}

async::Task<void> dispatch(std::shared_ptr<detail::ConnectionState> state, std::string_view line) {
  auto parsed = qv::json::parse(line);
  if (!parsed || !parsed->is_object()) {
    // Agents sometimes print stray text on their output; it is not a message.
    core::log::debug(kLog, "agent wrote a line that is not a JSON-RPC message; ignoring",
                     {{"bytes", line.size()}});
    co_return;
  }
  Json& message = *parsed;
  auto method = message.find("method");
  auto id = message.find("id");
  if (method != message.end() && method->is_string()) {
    Json params;
    if (auto p = message.find("params"); p != message.end()) params = std::move(*p);
    std::string name = method->get<std::string>();
    if (id != message.end()) {
      co_await handle_request(state, std::move(*id), std::move(name), std::move(params));
    } else {
      co_await handle_notification(state, std::move(name), std::move(params));
    }
  } else if (id != message.end()) {
    handle_response(*state, message);
  }
}

// Reads lines until the agent's output ends, the connection is closed or a
// line grows too large; returns the failure.
async::Task<std::optional<RpcError>> read_loop(std::shared_ptr<detail::ConnectionState> state,
                                               proc::PipeReader& from_agent) {
  std::string buffer;
  size_t scanned = 0;
  std::optional<RpcError> failure;
  for (;;) {
    std::optional<std::string> chunk;
    try {
      chunk = co_await from_agent.read_chunk(kReadChunkBytes);
    } catch (const boost::system::system_error&) {
      break;  // closed by this side
    }
    if (!chunk) {
      if (!buffer.empty()) co_await dispatch(state, buffer);  // a last line without newline
      break;
    }
    buffer.append(*chunk);
    size_t begin = 0;
    for (;;) {
      size_t nl = buffer.find('\n', scanned);
      if (nl == std::string::npos) break;
      std::string_view line(buffer.data() + begin, nl - begin);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!line.empty()) co_await dispatch(state, line);
      begin = nl + 1;
      if (state->is_closed()) break;
      scanned = begin;
    }
    if (state->is_closed()) break;
    buffer.erase(0, begin);
    scanned = buffer.size();
    if (buffer.size() > kMaxLineBytes) {
      core::log::warn(kLog, "agent message too large; closing the connection", {{"bytes", buffer.size()}});
      failure = RpcError::internal(Json("agent message too large"));
      break;
    }
  }
  state->close();
  co_return failure;
}

async::Task<void> write_loop(async::Receiver<std::string> lines, proc::PipeWriter& to_agent) {
  for (;;) {
    std::optional<std::string> line = co_await lines.recv();
    if (!line) break;
    // Batch what is already queued into one write.
    while (auto more = lines.try_recv()) line->append(*more);
    if (!co_await to_agent.write(*line)) break;  // the agent is gone; the reader sees the end
  }
  // The agent sees the end of its input.
  to_agent.close();
}

}  // namespace

Connection::Connection(asio::any_io_executor ex, proc::PipeReader from_agent, proc::PipeWriter to_agent)
    : state_(std::make_shared<detail::ConnectionState>(ex)),
      io_(std::make_shared<Io>(std::move(from_agent), std::move(to_agent))) {}

Connection::~Connection() { close(); }

void Connection::on_request(std::string method, RequestHandler handler) {
  state_->request_handlers[std::move(method)] = std::move(handler);
}

void Connection::on_notification(std::string method, NotificationHandler handler) {
  state_->notification_handlers[std::move(method)] = std::move(handler);
}

async::Task<std::expected<Json, RpcError>> Connection::request(std::string method, Json params) {
  auto [tx, rx] = async::make_oneshot<Reply>();
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) co_return std::unexpected(connection_closed_error());
    uint64_t id = state_->next_id++;
    Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
    std::string line = qv::json::dump(message);
    line.push_back('\n');
    state_->pending.emplace(id, std::move(tx));
    state_->out.send(std::move(line));
  }
  std::optional<Reply> reply = co_await rx.recv();
  if (!reply) co_return std::unexpected(connection_closed_error());
  co_return std::move(*reply);
}

bool Connection::notify(std::string method, Json params) {
  return state_->send(Json{{"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}});
}

TaskRunner Connection::task_runner() const { return TaskRunner(state_); }

void Connection::close() {
  state_->close();
  // The pipes belong to the strand; the reader ends on the cancellation.
  asio::post(state_->strand, [io = io_] { io->stop_reading.emit(asio::cancellation_type::terminal); });
}

async::Task<std::optional<RpcError>> Connection::run(async::Task<void> main) {
  auto [lines_tx, lines_rx] = async::make_channel<std::string>();
  bool already_closed;
  {
    std::lock_guard lock(state_->mutex);
    already_closed = state_->closed;
    if (!already_closed) state_->out = std::move(lines_tx);
  }
  if (already_closed) {
    co_await std::move(main);  // its requests fail at once
    co_return std::nullopt;
  }
  auto [reader_tx, reader_rx] = async::make_oneshot<std::optional<RpcError>>();
  auto [writer_tx, writer_rx] = async::make_oneshot<bool>();
  asio::co_spawn(state_->strand, read_loop(state_, io_->from_agent),
                 asio::bind_cancellation_slot(io_->stop_reading.slot(), [tx = std::move(reader_tx), io = io_](std::exception_ptr e, std::optional<RpcError> failure) mutable {
                   if (e) failure = RpcError::internal(Json("agent connection reader failed"));
                   tx.send(std::move(failure));
                 }));
  asio::co_spawn(state_->strand, write_loop(std::move(lines_rx), io_->to_agent),
                 [tx = std::move(writer_tx), io = io_](std::exception_ptr) mutable { tx.send(true); });

  std::exception_ptr main_failed;
  try {
    co_await std::move(main);
  } catch (...) {
    main_failed = std::current_exception();
  }
  close();
  co_await writer_rx.recv();
  std::optional<std::optional<RpcError>> failure = co_await reader_rx.recv();
  if (main_failed) std::rethrow_exception(main_failed);
  co_return failure ? std::move(*failure) : std::nullopt;
}

}  // namespace qv::acp
