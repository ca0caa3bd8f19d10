// The management requests of a daemon run (the relay's own and every
// phone's sealed ones, or those of every local connection), each answered
// on a task of its own: the connection reads on while a request waits on a
// session's agent, files or git, and what the other messages ask is
// answered meanwhile.
//
//   auto tasks = std::make_shared<ManagementTasks>(dispatch, sink);
//   co_await tasks->start(std::move(request), [id](outbound::RelayOutbound& sink,
//                                                  protocol::WrittenRestResponse reply) { ... });
//
// At most `limit` run at once for the run: each holds its request and, at
// its end, its reply (the list of thousands of sessions is megabytes), so a
// flood holds no more than that many, however many connections it comes
// over. One more is answered at once with 503 {"error":"busy","message"},
// never queued: a request may wait long (a start over a live id, a catalog
// fetch), and the relay's connection, shared by every phone, must not stop
// reading for it. The bound is shared: a paired phone that keeps `limit`
// slow requests running has the others' answered "busy" meanwhile.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "async/asio.h"
#include "outbound/relay_outbound.h"
#include "protocol/relay_envelope.h"

namespace qv::relay {

inline constexpr std::size_t kManagementTasks = 8;

// Answers one request: the request router with its replies written (a
// stand-in in tests). It never fails: every outcome is a reply.
using ManagementDispatch = std::function<async::Task<protocol::WrittenRestResponse>(protocol::RestRequest)>;
// Hands a reply on to whoever asked; called once for each request.
using ManagementAnswer = std::function<void(outbound::RelayOutbound& sink, protocol::WrittenRestResponse reply)>;

class ManagementTasks : public std::enable_shared_from_this<ManagementTasks> {
 public:
  // Its tasks keep the dispatch (and what it holds) and the sink alive, so
  // they may outlive the connection and the caller.
  ManagementTasks(ManagementDispatch dispatch, std::shared_ptr<outbound::RelayOutbound> sink,
                  std::size_t limit = kManagementTasks)
      : dispatch_(std::move(dispatch)), sink_(std::move(sink)), limit_(limit) {}
  ManagementTasks(const ManagementTasks&) = delete;
  ManagementTasks& operator=(const ManagementTasks&) = delete;

  // Starts the request on a task of its own (on the caller's runtime) and
  // returns; the task hands its reply to `answer`. With `limit` running, it
  // is answered at once, here, with the busy reply instead.
  async::Task<void> start(protocol::RestRequest request, ManagementAnswer answer);

  // The connection ended: the replies of the requests running now are not
  // handed on (a relay's request ids mean nothing past the connection that
  // carried them; a new connection may reuse them). A reply being handed
  // on as this is called has gone by the time it returns.
  void forget_running() {
    std::lock_guard lock(answering_);
    ++generation_;
  }

  // Requests running now, their replies handed on or not yet.
  std::size_t running() const { return running_.load(); }

 private:
  // One of the connection's places, held by a request from its start to the
  // end of its task (also one that never ran: the runtime stopped first).
  class Place {
   public:
    explicit Place(std::shared_ptr<ManagementTasks> tasks) : tasks_(std::move(tasks)) {}
    Place(Place&& other) noexcept = default;
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (tasks_) tasks_->running_.fetch_sub(1);
    }
    ManagementTasks& tasks() const { return *tasks_; }

   private:
    std::shared_ptr<ManagementTasks> tasks_;
  };

  static async::Task<void> run(Place place, protocol::RestRequest request, ManagementAnswer answer,
                               std::uint64_t generation);

  const ManagementDispatch dispatch_;
  const std::shared_ptr<outbound::RelayOutbound> sink_;
  const std::size_t limit_;
  std::atomic<std::size_t> running_{0};
  // Held while a reply is checked and handed on, and as the connection is
  // forgotten: no reply of an ended connection goes out on the next.
  std::mutex answering_;
  std::uint64_t generation_ = 0;
};

// 503 {"error":"busy","message":...}: `limit` requests run already.
protocol::WrittenRestResponse busy_reply(std::size_t limit);

}  // namespace qv::relay
