#include "acp/connection.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "async/channel.h"
#include "async/notifier.h"
#include "async/oneshot.h"
#include "async/sleep.h"
#include "core/log.h"
#include "json/reader.h"
#include "json/writer.h"

namespace qv::acp {

namespace {

// Larger lines end the connection instead of growing the buffer without end.
constexpr size_t kMaxLineBytes = 64u << 20;
// What one read may take; every line completed by a read is handled before
// the next read, with the notifications among them batched.
constexpr size_t kReadChunkBytes = 64u << 10;

// How long the lines queued when the connection closes may take to reach an
// agent that has stopped reading its input.
constexpr auto kWriterDrain = std::chrono::seconds(2);

using Reply = std::expected<Json, RpcError>;

constexpr std::string_view kLog = "quillvane::acp";

}  // namespace

namespace {

// The error of a wait cancelled because the connection is closing.
bool is_stop(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

}  // namespace

RpcError connection_closed_error() { return RpcError::internal(Json("agent connection closed")); }

RpcError not_delivered_error() { return RpcError::internal(Json("agent connection closed before the request reached it")); }

bool is_connection_closed(const RpcError& error) {
  return error.code == RpcError::kInternalError && error.data == connection_closed_error().data;
}

bool is_not_delivered(const RpcError& error) {
  return error.code == RpcError::kInternalError && error.data == not_delivered_error().data;
}

namespace detail {

// One line for the agent's input, numbered in the order queued.
struct OutLine {
  std::string text;
  uint64_t number = 0;
  bool request = false;
};

// A request waiting for its answer, and the number of its line.
struct Pending {
  async::OneShotSender<Reply> answer;
  uint64_t line = 0;
};

struct ConnectionState {
  explicit ConnectionState(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}

  asio::strand<asio::any_io_executor> strand;

  // Set before the traffic starts, read only afterwards.
  std::unordered_map<std::string, RequestHandler> request_handlers;
  std::unordered_map<std::string, NotificationBatchHandler> notification_handlers;

  std::mutex mutex;
  bool closed = false;
  bool winding_down = false;  // no new tasks: the connection is about to close
  async::Sender<OutLine> out;  // lines for the writer
  uint64_t queued = 0;         // lines handed to the writer
  uint64_t written = 0;        // the last line the agent's input took
  uint64_t next_id = 0;
  std::map<uint64_t, Pending> pending;
  // Lines read from the agent so far, messages or not.
  std::atomic<uint64_t> lines_received{0};
  uint64_t next_task = 0;
  std::map<uint64_t, std::shared_ptr<asio::cancellation_signal>> tasks;
  // The reading or writing broke; taken by the first failure.
  std::optional<async::OneShotSender<RpcError>> broken;
  // Moves on when the connection closes and when a task ends.
  async::Notifier changed;

  bool is_closed() {
    std::lock_guard lock(mutex);
    return closed;
  }

  bool send(const Json& message) {
    std::string line = qv::json::dump(message);
    line.push_back('\n');
    std::lock_guard lock(mutex);
    if (closed) return false;
    return out.send(OutLine{std::move(line), ++queued, false});
  }

  // Records that the agent's input took every line up to `line`.
  void took(uint64_t line) {
    std::lock_guard lock(mutex);
    written = line;
  }

  // Reports a failure of the connection itself; the first one counts.
  void fail(RpcError error) {
    std::optional<async::OneShotSender<RpcError>> tx;
    {
      std::lock_guard lock(mutex);
      tx.swap(broken);
    }
    if (tx) tx->send(std::move(error));
  }

  // Cancels the running tasks (on the strand they run on) and accepts no
  // new one from now on.
  void cancel_tasks() {
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
    {
      std::lock_guard lock(mutex);
      winding_down = true;
      for (auto& [id, signal] : tasks) signals.push_back(signal);
    }
    if (signals.empty()) return;
    asio::post(strand, [signals = std::move(signals)] {
      for (auto& signal : signals) signal->emit(asio::cancellation_type::terminal);
    });
  }

  // Fails the pending requests, refuses new traffic, lets the writer drain
  // and end, and cancels the running tasks. A request whose line the agent's
  // input never took is failed as not delivered: its line is not written
  // afterwards either, so whoever sent it may send it elsewhere.
  void close() {
    std::map<uint64_t, Pending> failed;
    async::Sender<OutLine> writer;
    uint64_t taken = 0;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      winding_down = true;
      failed.swap(pending);
      writer = std::move(out);
      taken = written;
    }
    for (auto& [id, request] : failed) {
      request.answer.send(std::unexpected(request.line > taken ? not_delivered_error() : connection_closed_error()));
    }
    writer.close();
    cancel_tasks();
    changed.notify_all();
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
    if (state_->winding_down) return std::unexpected(std::string("agent connection closed"));
    id = state_->next_task++;
    state_->tasks.emplace(id, signal);
  }
  // The handler keeps the signal alive for as long as its slot is bound.
  asio::co_spawn(state_->strand, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), [state = state_, id, signal](std::exception_ptr) {
                   {
                     std::lock_guard lock(state->mutex);
                     state->tasks.erase(id);
                   }
                   state->changed.notify_all();
                 }));
  return {};
}

// --- Connection ------------------------------------------------------------

struct Connection::Io {
  Io(proc::PipeReader in, proc::PipeWriter out) : from_agent(std::move(in)), to_agent(std::move(out)) {}
  proc::PipeReader from_agent;
  proc::PipeWriter to_agent;
  // End the reader and the writer; emitted on the strand.
  asio::cancellation_signal stop_reading;
  asio::cancellation_signal stop_writing;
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
  } catch (const boost::system::system_error& e) {
    if (is_stop(e)) throw;
    result = std::unexpected(RpcError::internal(Json(e.what())));
  } catch (const std::exception& e) {
    result = std::unexpected(RpcError::internal(Json(e.what())));
  }
  if (!result) {
    responder.respond_error(result.error());
  } else if (result->has_value()) {
    responder.respond(std::move(**result));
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
    tx = std::move(it->second.answer);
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

// Handles the incoming messages in order. Consecutive notifications of one
// method are held back and handed over together when a message of another
// kind or method comes, or when the read's lines are done.
class Dispatcher {
 public:
  explicit Dispatcher(std::shared_ptr<detail::ConnectionState> state) : state_(std::move(state)) {}

  async::Task<void> line(std::string_view line) {
    state_->lines_received.fetch_add(1, std::memory_order_relaxed);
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
      const std::string& name = method->get_ref<const std::string&>();
      if (id == message.end()) {
        if (!batch_.empty() && name != method_) co_await flush();
        hold(name, std::move(params));
        co_return;
      }
      co_await flush();
      std::string request = name;
      co_await handle_request(state_, std::move(*id), std::move(request), std::move(params));
    } else if (id != message.end()) {
      co_await flush();
      handle_response(*state_, message);
    }
  }

  // Hands the held notifications to their handler.
  async::Task<void> flush() {
    if (batch_.empty()) co_return;
    std::vector<Json> batch = std::exchange(batch_, {});
    try {
      co_await (*handler_)(std::move(batch));
    } catch (const boost::system::system_error& e) {
      if (is_stop(e)) throw;
      core::log::warn(kLog, "agent notification handler failed", {{"method", method_}, {"error", e.what()}});
    } catch (const std::exception& e) {
      // A notification has nobody to answer; the handler's failure stays here.
      core::log::warn(kLog, "agent notification handler failed", {{"method", method_}, {"error", e.what()}});
    }
  }

 private:
  void hold(const std::string& method, Json params) {
    if (batch_.empty()) {
      auto it = state_->notification_handlers.find(method);
      if (it == state_->notification_handlers.end()) {
        core::log::debug(kLog, "agent notification without handler; ignoring", {{"method", method}});
        return;
      }
      method_ = method;
      handler_ = &it->second;
    }
    batch_.push_back(std::move(params));
  }

  std::shared_ptr<detail::ConnectionState> state_;
  std::vector<Json> batch_;
  std::string method_;
  const NotificationBatchHandler* handler_ = nullptr;
};

// Reads lines until the agent's output ends, the connection is closed or a
// line grows too large; returns the failure.
async::Task<std::optional<RpcError>> read_lines(std::shared_ptr<detail::ConnectionState> state,
                                                proc::PipeReader& from_agent) {
  Dispatcher dispatch(state);
  std::string buffer;
  size_t scanned = 0;
  for (;;) {
    std::optional<std::string> chunk = co_await from_agent.read_chunk(kReadChunkBytes);
    if (!chunk) {
      if (!buffer.empty()) co_await dispatch.line(buffer);  // a last line without newline
      co_await dispatch.flush();
      break;
    }
    if (buffer.empty()) {
      buffer = std::move(*chunk);
    } else {
      buffer.append(*chunk);
    }
    size_t begin = 0;
    for (;;) {
      size_t nl = buffer.find('\n', scanned);
      if (nl == std::string::npos) break;
      std::string_view line(buffer.data() + begin, nl - begin);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!line.empty()) co_await dispatch.line(line);
      begin = nl + 1;
      scanned = begin;
      if (state->is_closed()) break;
    }
    co_await dispatch.flush();
    if (state->is_closed()) break;
    buffer.erase(0, begin);
    scanned = buffer.size();
    if (buffer.size() > kMaxLineBytes) {
      core::log::warn(kLog, "agent message too large; closing the connection", {{"bytes", buffer.size()}});
      co_return RpcError::internal(Json("agent message too large"));
    }
  }
  co_return std::nullopt;
}

// Stopped by this side (the connection closing) is a clean end.
async::Task<std::optional<RpcError>> read_loop(std::shared_ptr<detail::ConnectionState> state,
                                               proc::PipeReader& from_agent) {
  try {
    co_return co_await read_lines(std::move(state), from_agent);
  } catch (const boost::system::system_error& e) {
    if (!is_stop(e)) throw;
  }
  co_return std::nullopt;
}

// Writes the queued lines. The first write the agent's input does not take
// closes the connection: the agent can no longer be told anything, and the
// requests of that write and after it were never delivered. Once the
// connection is closed, the requests still queued are not written: they
// were failed as not delivered.
async::Task<void> write_loop(std::shared_ptr<detail::ConnectionState> state, async::Receiver<detail::OutLine> lines,
                             proc::PipeWriter& to_agent) {
  std::string batch;
  for (;;) {
    std::optional<detail::OutLine> next = co_await lines.recv();
    if (!next) break;
    // Batch what is already queued into one write.
    batch.clear();
    uint64_t last = 0;
    const bool closed = state->is_closed();
    for (;;) {
      if (!(closed && next->request)) {
        if (batch.empty()) {
          batch = std::move(next->text);
        } else {
          batch.append(next->text);
        }
        last = next->number;
      }
      auto more = lines.try_recv();
      if (!more) break;
      next = std::move(*more);
    }
    if (batch.empty()) continue;
    if (!co_await to_agent.write(batch)) {
      state->close();
      break;
    }
    state->took(last);
  }
}

// Waits until the state's tasks have all ended.
async::Task<void> tasks_ended(detail::ConnectionState& state) {
  for (;;) {
    std::uint64_t seen = state.changed.generation();
    {
      std::lock_guard lock(state.mutex);
      if (state.tasks.empty()) co_return;
    }
    co_await state.changed.notified_since(seen);
  }
}

// Runs main to its end and keeps what it threw, so racing it never loses
// the exception.
async::Task<void> capture(async::Task<void> main, std::exception_ptr& thrown) {
  try {
    co_await std::move(main);
  } catch (...) {
    thrown = std::current_exception();
  }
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
  std::string name = method;
  on_notifications(std::move(method),
                   [handler = std::move(handler), name = std::move(name)](std::vector<Json> batch) -> async::Task<void> {
                     for (Json& params : batch) {
                       try {
                         co_await handler(std::move(params));
                       } catch (const std::exception& e) {
                         core::log::warn(kLog, "agent notification handler failed",
                                         {{"method", name}, {"error", e.what()}});
                       }
                     }
                   });
}

void Connection::on_notifications(std::string method, NotificationBatchHandler handler) {
  state_->notification_handlers[std::move(method)] = std::move(handler);
}

async::Task<std::expected<Json, RpcError>> SentRequest::reply() {
  std::optional<Reply> reply = co_await answer_.recv();
  if (!reply) co_return std::unexpected(connection_closed_error());
  co_return std::move(*reply);
}

std::expected<SentRequest, RpcError> Connection::send_request(std::string method, Json params) {
  auto [tx, rx] = async::make_oneshot<Reply>();
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return std::unexpected(connection_closed_error());
  uint64_t id = state_->next_id++;
  Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
  std::string line = qv::json::dump(message);
  line.push_back('\n');
  const uint64_t number = ++state_->queued;
  state_->pending.emplace(id, detail::Pending{std::move(tx), number});
  state_->out.send(detail::OutLine{std::move(line), number, true});
  return SentRequest(std::move(rx));
}

async::Task<std::expected<Json, RpcError>> Connection::request(std::string method, Json params) {
  auto sent = send_request(std::move(method), std::move(params));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return co_await sent->reply();
}

bool Connection::notify(std::string method, Json params) {
  return state_->send(Json{{"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}});
}

TaskRunner Connection::task_runner() const { return TaskRunner(state_); }

bool Connection::is_closed() const { return state_->is_closed(); }

uint64_t Connection::lines_received() const { return state_->lines_received.load(std::memory_order_relaxed); }

async::Task<void> Connection::closed() {
  for (;;) {
    std::uint64_t seen = state_->changed.generation();
    if (state_->is_closed()) co_return;
    co_await state_->changed.notified_since(seen);
  }
}

void Connection::close() {
  state_->close();
  // The pipes belong to the strand; the reader ends on the cancellation.
  asio::post(state_->strand, [io = io_] { io->stop_reading.emit(asio::cancellation_type::terminal); });
}

async::Task<std::optional<RpcError>> Connection::run(async::Task<void> main) {
  using namespace asio::experimental::awaitable_operators;
  auto [lines_tx, lines_rx] = async::make_channel<detail::OutLine>();
  auto [broken_tx, broken_rx] = async::make_oneshot<RpcError>();
  bool already_closed;
  {
    std::lock_guard lock(state_->mutex);
    already_closed = state_->closed;
    if (!already_closed) {
      state_->out = std::move(lines_tx);
      state_->broken = std::move(broken_tx);
    }
  }
  if (already_closed) {
    co_await std::move(main);  // its requests fail at once
    co_return std::nullopt;
  }
  auto [reader_tx, reader_rx] = async::make_oneshot<bool>();
  auto [writer_tx, writer_rx] = async::make_oneshot<bool>();
  // The agent closing its output, or its input refusing a write, closes the
  // connection but leaves main running; a broken reading ends main too (below).
  asio::co_spawn(state_->strand, read_loop(state_, io_->from_agent),
                 asio::bind_cancellation_slot(
                     io_->stop_reading.slot(),
                     [tx = std::move(reader_tx), state = state_, io = io_](std::exception_ptr e,
                                                                           std::optional<RpcError> failure) mutable {
                       if (e) failure = RpcError::internal(Json("agent connection reader failed"));
                       if (failure) {
                         state->fail(std::move(*failure));
                       } else {
                         state->close();
                       }
                       tx.send(true);
                     }));
  asio::co_spawn(state_->strand, write_loop(state_, std::move(lines_rx), io_->to_agent),
                 asio::bind_cancellation_slot(io_->stop_writing.slot(),
                                              [tx = std::move(writer_tx), io = io_](std::exception_ptr) mutable {
                                                io->to_agent.close();
                                                tx.send(true);
                                              }));

  std::exception_ptr main_failed;
  std::optional<RpcError> failure;
  auto outcome = co_await (capture(std::move(main), main_failed) || broken_rx.recv());
  if (outcome.index() == 1) {
    // main was abandoned (cancelled) for the failure; the pending requests
    // are failed only now, so main never handled them as answers.
    if (auto& broke = std::get<1>(outcome)) failure = std::move(*broke);
    main_failed = nullptr;
  } else {
    // Tasks that answer the agent (a question left open) still may, before
    // its input closes.
    state_->cancel_tasks();
    co_await tasks_ended(*state_);
  }
  close();
  // What is queued still goes out, unless the agent has stopped reading.
  auto drained = co_await async::with_timeout(kWriterDrain, writer_rx.recv());
  if (!drained) {
    asio::post(state_->strand, [io = io_] { io->stop_writing.emit(asio::cancellation_type::terminal); });
    co_await writer_rx.recv();
  }
  co_await reader_rx.recv();
  if (main_failed) std::rethrow_exception(main_failed);
  co_return failure;
}

}  // namespace qv::acp
