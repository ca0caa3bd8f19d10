#include "terminal/task_handle.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace qv::terminal {

struct TaskHandle::State {
  explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // emitted only on `strand`
  std::shared_ptr<std::atomic<bool>> aborted = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> finished{false};
};

TaskHandle make_task_handle(asio::any_io_executor ex) {
  return make_task_handle(asio::make_strand(std::move(ex)));
}

TaskHandle make_task_handle(asio::strand<asio::any_io_executor> strand) {
  return TaskHandle(std::make_shared<TaskHandle::State>(std::move(strand)));
}

void spawn_abortable(const TaskHandle& handle, asio::awaitable<void> task) {
  auto state = handle.state_;
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(),
                                              [state](std::exception_ptr) { state->finished = true; }));
}

void TaskHandle::abort() const {
  if (!state_) return;
  state_->aborted->store(true);
  asio::post(state_->strand, [state = state_] {
    if (!state->finished) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::aborted() const { return state_ && state_->aborted->load(); }

bool TaskHandle::finished() const { return !state_ || state_->finished.load(); }

std::shared_ptr<const std::atomic<bool>> TaskHandle::abort_flag() const {
  return state_ ? state_->aborted : std::make_shared<std::atomic<bool>>(false);
}

}  // namespace qv::terminal
