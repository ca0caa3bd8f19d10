// The management requests of a daemon run (the relay's own and every
// phone's sealed ones, or those of every local connection), in one queue
// per device: a device's requests are carried out one at a time, in the
// order they were queued, each once the one before it is answered, while
// other devices' run meanwhile. Each device's requests run in a task of its
// own, which gives way to the rest of the runtime between two of them and
// leaves heavy work to the blocking pool, in the device's share.
//
//   auto tasks = std::make_shared<ManagementTasks>(dispatch, sink);
//   co_await tasks->start(from, std::move(request), answer);      // the relay's own: queued, the link reads on
//   co_await tasks->carry_out(from, std::move(request), answer);  // a connection's: awaited in its line
//
// The device is the paired device that asked (`Sender::device`): the one a
// relay request's credential names, or the one a sealed request's
// connection authenticated as. Only paired devices have queues, so a queue
// cannot be made up by inventing client ids; a device that opens many
// connections still has one, and its requests keep the order in which its
// connections' lines reached them.
//
// What was received is carried out: a phone that leaves, or a relay link
// that ends, takes no request back. Only replies are let go: the sink drops
// those to a connection that has ended, and those to the relay's own
// requests of an ended link are not handed on (their ids mean nothing on
// the next).
//
// What waits is bounded. A device's queue holds at most `device_requests`
// requests (the one running among them; a number no app's burst meets: a
// connection has at most one request here at a time, the relay's own come
// as fast as the relay sends them) and `device_bytes` of those waiting; the
// run's queues hold at most `waiting_requests` and `waiting_bytes` waiting
// in all. A request past either bound is answered at once 503
// {"error":"busy","message"}, never queued. A request of a device that has
// none running runs at once, never refused by either bound: only a device
// that keeps its own queue full is refused, and one that sends a request at
// a time never is.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "async/asio.h"
#include "async/blocking.h"
#include "async/oneshot.h"
#include "outbound/relay_outbound.h"
#include "outbound/sender.h"
#include "protocol/relay_envelope.h"

namespace qv::relay {

struct ManagementLimits {
  // A device's requests, the running one among them.
  std::size_t device_requests = 256;
  // The bytes of a device's waiting requests (method, path, query and body as written).
  std::size_t device_bytes = std::size_t{1} << 20;
  // The run's waiting requests, and their bytes, across every device.
  std::size_t waiting_requests = 4096;
  std::size_t waiting_bytes = std::size_t{64} << 20;
};

// Answers one request for a share of the blocking pool (the asking
// device's): the request router with its replies written (a stand-in in
// tests). It never fails: every outcome is a reply.
using ManagementDispatch =
    std::function<async::Task<protocol::WrittenRestResponse>(async::Share share, protocol::RestRequest)>;
// Hands a reply on to whoever asked; called at most once for each request.
using ManagementAnswer = std::function<void(outbound::RelayOutbound& sink, protocol::WrittenRestResponse reply)>;

class ManagementTasks : public std::enable_shared_from_this<ManagementTasks> {
 public:
  // Its tasks keep the dispatch (and what it holds) and the sink alive, so
  // they may outlive the connection and the caller.
  ManagementTasks(ManagementDispatch dispatch, std::shared_ptr<outbound::RelayOutbound> sink,
                  ManagementLimits limits = {})
      : dispatch_(std::move(dispatch)), sink_(std::move(sink)), limits_(limits) {}
  ManagementTasks(const ManagementTasks&) = delete;
  ManagementTasks& operator=(const ManagementTasks&) = delete;

  // Queues the request behind the device's earlier ones and returns; the
  // device's task (on the caller's runtime) hands its reply to `answer`.
  // Past a bound it is answered at once, here, with the busy reply instead.
  async::Task<void> start(const outbound::Sender& from, protocol::RestRequest request, ManagementAnswer answer);

  // As start, and completes once the request has been carried out and its
  // reply handed on (or let go), or refused: the caller's next message
  // waits for it.
  async::Task<void> carry_out(const outbound::Sender& from, protocol::RestRequest request, ManagementAnswer answer);

  // The relay connection ended: the replies of the requests queued or
  // running now are not handed on (a relay's request ids mean nothing past
  // the connection that carried them; a new connection may reuse them). A
  // reply being handed on as this is called has gone by the time it
  // returns. Each is still carried out, in its device's order.
  void forget_running();

  // Requests queued or running, their replies not yet handed on.
  std::size_t running() const { return held_.load(); }
  // Requests waiting behind their device's running one, and devices with
  // a request running.
  std::size_t waiting() const;
  std::size_t devices() const;
  const ManagementLimits& limits() const { return limits_; }

 private:
  struct Queued {
    protocol::RestRequest request;
    ManagementAnswer answer;
    std::uint64_t generation = 0;
    std::size_t bytes = 0;
    // Told once the reply is handed on or let go; dropped unsent when the
    // request never runs (the runtime stopped first).
    std::optional<async::OneShotSender<bool>> done;
  };
  // A device's requests waiting behind the one running; the device is in
  // `queues_` while one of its requests runs.
  struct Queue {
    std::deque<Queued> waiting;
    std::size_t bytes = 0;
  };
  // A device's turn to run its requests, held by its task from before the
  // task is spawned to its end: a task that ends unfinished, or never ran
  // (the runtime stopped first), lets the device go with what it held.
  class Turn {
   public:
    Turn(std::shared_ptr<ManagementTasks> tasks, std::string device)
        : tasks_(std::move(tasks)), device_(std::move(device)) {}
    Turn(Turn&& other) noexcept = default;
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (tasks_ && !over_) tasks_->abandon(device_);
    }
    ManagementTasks& tasks() const { return *tasks_; }
    const std::string& device() const { return device_; }
    // The device has left `queues_`: nothing is left to let go.
    void over() { over_ = true; }

   private:
    std::shared_ptr<ManagementTasks> tasks_;
    std::string device_;
    bool over_ = false;
  };

  // Queues `queued` for `device`: spawned at once when the device has none
  // running, else behind its running one, or refused (answered busy here).
  async::Task<void> enqueue(std::string device, Queued queued);
  // Why the request cannot wait in `queue`, or none (it is then queued).
  std::optional<std::string> admit_locked(Queue& queue, Queued& request);
  // The device's next request to run; none (and the device leaves
  // `queues_`) when none waits.
  std::optional<Queued> take_next(const std::string& device);
  void hand_on(Queued& request, protocol::WrittenRestResponse reply);
  void abandon(const std::string& device);
  static async::Task<void> run(Turn turn, Queued first);

  const ManagementDispatch dispatch_;
  const std::shared_ptr<outbound::RelayOutbound> sink_;
  const ManagementLimits limits_;
  std::atomic<std::size_t> held_{0};

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Queue> queues_;
  std::size_t waiting_ = 0;
  std::size_t waiting_bytes_ = 0;

  // Held while a reply is checked and handed on, and as the connection is
  // forgotten: no reply of an ended connection goes out on the next.
  std::mutex answering_;
  std::atomic<std::uint64_t> generation_{0};
};

// 503 {"error":"busy","message": why}.
protocol::WrittenRestResponse busy_reply(std::string message);

}  // namespace qv::relay
