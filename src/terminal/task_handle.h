// A detached task that another task can abort: the output pump and the reaper.
//
//   TaskHandle pump = spawn_abortable(ex, pump_terminal_output(std::move(p)));
//   pump.abort();   // the task ends at its next suspension point
//
// The task runs on a strand of its own; the abort is delivered on that strand
// as a terminal cancellation, and `aborted()` lets the task see an abort that
// arrived while it was between two waits.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/strand.hpp>

#include "async/asio.h"

namespace qv::terminal {

namespace asio = boost::asio;

class TaskHandle {
 public:
  struct State;

  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Requests the abort; nothing happens when the task has ended already.
  void abort() const;
  bool aborted() const;
  // Whether the task body has finished (ended, thrown or been aborted).
  bool finished() const;
  // The flag the task checks between waits.
  std::shared_ptr<const std::atomic<bool>> abort_flag() const;

 private:
  friend void spawn_abortable(const TaskHandle& handle, asio::awaitable<void> task);

  std::shared_ptr<State> state_;
};

// The handle is made first so that the task body can be given its abort flag.
TaskHandle make_task_handle(asio::any_io_executor ex);
// On a strand it shares with other tasks.
TaskHandle make_task_handle(asio::strand<asio::any_io_executor> strand);
void spawn_abortable(const TaskHandle& handle, asio::awaitable<void> task);

}  // namespace qv::terminal
