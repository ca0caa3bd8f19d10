#include "relay/management_tasks.h"

#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/runtime.h"
#include "async/strand_base.h"
#include "core/log.h"
#include "json/json.h"
#include "json/writer.h"
#include "relay/log_target.h"

namespace qv::relay {
namespace {

constexpr std::string_view kAgain = "; send it again once one is answered";

// What a waiting request holds, near enough: its texts and its body as written.
std::size_t request_bytes(const protocol::RestRequest& request) {
  std::size_t bytes = request.method.size() + request.path.size();
  for (const auto& [name, value] : request.query) bytes += name.size() + value.size();
  if (request.body) bytes += json::dump(*request.body).size();
  return bytes;
}

std::string refusal(std::string text) {
  text += kAgain;
  return text;
}

}  // namespace

protocol::WrittenRestResponse busy_reply(std::string message) {
  json::Json body = json::Json::object();
  body["error"] = "busy";
  body["message"] = std::move(message);
  return protocol::written_rest_response({503, std::move(body)});
}

std::size_t ManagementTasks::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::size_t ManagementTasks::devices() const {
  std::lock_guard lock(mutex_);
  return queues_.size();
}

std::optional<std::string> ManagementTasks::admit_locked(Queue& queue, Queued& request) {
  if (queue.waiting.size() + 1 >= limits_.device_requests) {
    return refusal("this device has " + std::to_string(limits_.device_requests) +
                   " management requests waiting or running");
  }
  if (queue.bytes + request.bytes > limits_.device_bytes) {
    return refusal("this device's waiting management requests would pass " + std::to_string(limits_.device_bytes) +
                   " bytes");
  }
  if (waiting_ >= limits_.waiting_requests || waiting_bytes_ + request.bytes > limits_.waiting_bytes) {
    return refusal("the daemon has " + std::to_string(waiting_) + " management requests of " +
                   std::to_string(waiting_bytes_) + " bytes waiting, at most " +
                   std::to_string(limits_.waiting_requests) + " of " + std::to_string(limits_.waiting_bytes));
  }
  queue.bytes += request.bytes;
  waiting_bytes_ += request.bytes;
  ++waiting_;
  queue.waiting.push_back(std::move(request));
  return std::nullopt;
}

async::Task<void> ManagementTasks::start(const outbound::Sender& from, protocol::RestRequest request,
                                         ManagementAnswer answer) {
  Queued queued{.request = std::move(request), .answer = std::move(answer), .generation = generation_.load()};
  // Named before the co_await: g++ 12 mis-destroys a temporary built in
  // the full expression that awaits.
  std::string device = from.device;
  co_await enqueue(std::move(device), std::move(queued));
}

async::Task<void> ManagementTasks::carry_out(const outbound::Sender& from, protocol::RestRequest request,
                                             ManagementAnswer answer) {
  auto [done, handed_on] = async::make_oneshot<bool>();
  Queued queued{.request = std::move(request), .answer = std::move(answer), .generation = generation_.load()};
  queued.done.emplace(std::move(done));
  std::string device = from.device;
  co_await enqueue(std::move(device), std::move(queued));
  // Told, or let go unsent (a refusal answered at once, a request the
  // runtime's end dropped): either way nothing of it is left to wait for.
  co_await handed_on.recv();
}

async::Task<void> ManagementTasks::enqueue(std::string device, Queued queued) {
  queued.bytes = request_bytes(queued.request);
  std::optional<std::string> refused;
  bool runs_now = false;
  {
    std::lock_guard lock(mutex_);
    auto [at, idle] = queues_.try_emplace(device);
    if (idle) {
      runs_now = true;
    } else {
      refused = admit_locked(at->second, queued);
    }
    if (!refused) held_.fetch_add(1);
  }
  if (refused) {
    core::log::debug(kLogTarget, "management request refused: too many waiting", {{"reason", *refused}});
    queued.answer(*sink_, busy_reply(std::move(*refused)));
    co_return;
  }
  if (!runs_now) co_return;
  Turn turn(shared_from_this(), std::move(device));
  const async::asio::any_io_executor current = co_await async::asio::this_coro::executor;
  async::spawn(async::strand_base(current), run(std::move(turn), std::move(queued)));
}

async::Task<void> ManagementTasks::run(Turn turn, Queued next) {
  ManagementTasks& tasks = turn.tasks();
  const async::asio::any_io_executor executor = co_await async::asio::this_coro::executor;
  for (;;) {
    // Never on the thread that queued it (the relay link's: a task starts
    // inline where it can), and other devices' tasks and the connections'
    // lines go first between two requests: a device whose requests finish
    // without waiting never keeps a thread.
    co_await async::asio::post(executor, async::asio::use_awaitable);
    // Whatever a route does that would hold a thread runs on the blocking
    // pool, in the device's share.
    async::Share share{turn.device()};
    protocol::WrittenRestResponse reply = co_await tasks.dispatch_(std::move(share), std::move(next.request));
    tasks.hand_on(next, std::move(reply));
    std::optional<Queued> taken = tasks.take_next(turn.device());
    if (!taken) break;
    next = std::move(*taken);
  }
  turn.over();
}

void ManagementTasks::hand_on(Queued& request, protocol::WrittenRestResponse reply) {
  {
    std::lock_guard lock(answering_);
    if (request.generation == generation_.load()) request.answer(*sink_, std::move(reply));
  }
  // Counted out once its reply is out: once none is held, every reply is.
  held_.fetch_sub(1);
  if (request.done) std::exchange(request.done, std::nullopt)->send(true);
}

std::optional<ManagementTasks::Queued> ManagementTasks::take_next(const std::string& device) {
  std::lock_guard lock(mutex_);
  auto at = queues_.find(device);
  Queue& queue = at->second;
  if (queue.waiting.empty()) {
    queues_.erase(at);
    return std::nullopt;
  }
  Queued head = std::move(queue.waiting.front());
  queue.waiting.pop_front();
  queue.bytes -= head.bytes;
  waiting_bytes_ -= head.bytes;
  --waiting_;
  return head;
}

void ManagementTasks::forget_running() {
  std::lock_guard lock(answering_);
  generation_.fetch_add(1);
}

void ManagementTasks::abandon(const std::string& device) {
  std::deque<Queued> dropped;  // let go (their waiters told) after the lock
  {
    std::lock_guard lock(mutex_);
    auto at = queues_.find(device);
    if (at == queues_.end()) return;
    Queue& queue = at->second;
    waiting_ -= queue.waiting.size();
    waiting_bytes_ -= queue.bytes;
    held_.fetch_sub(queue.waiting.size());
    dropped.swap(queue.waiting);
    queues_.erase(at);
    // The request it was running, never answered.
    held_.fetch_sub(1);
  }
}

}  // namespace qv::relay
