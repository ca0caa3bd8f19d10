#include "local/spare_read_buffer.h"

#include <utility>

#include <boost/asio/buffer.hpp>

#include "local/due_timer.h"

namespace qv::local {

SpareReadBuffer::SpareReadBuffer(HeapRelease heap, std::size_t large, std::size_t largest, Clock::duration keep)
    : state_(std::make_shared<State>()) {
  state_->heap = std::move(heap);
  state_->large = large;
  state_->largest = largest;
  state_->keep = keep;
}

void SpareReadBuffer::make_room(boost::beast::flat_buffer& buffer, std::size_t bytes) {
  const std::size_t wanted = buffer.size() + bytes;
  if (buffer.capacity() >= wanted) return;
  std::optional<boost::beast::flat_buffer> spare;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->kept && state_->kept->capacity() >= wanted) {
      spare = std::move(state_->kept);
      state_->kept.reset();
      state_->used = Clock::now();
    }
  }
  if (!spare) {
    buffer.reserve(wanted);
    return;
  }
  const std::size_t held = buffer.size();
  spare->commit(boost::asio::buffer_copy(spare->prepare(held), buffer.data()));
  buffer = std::move(*spare);
}

void SpareReadBuffer::keep(boost::beast::flat_buffer& buffer, const async::asio::any_io_executor& executor) {
  buffer.clear();
  std::optional<boost::beast::flat_buffer> freed;
  bool arm_now = false;
  Clock::time_point due;
  if (buffer.capacity() >= state_->large && buffer.capacity() <= state_->largest) {
    std::lock_guard lock(state_->mutex);
    if (!state_->kept || state_->kept->capacity() < buffer.capacity()) {
      freed = std::move(state_->kept);
      state_->kept = std::move(buffer);
      state_->used = Clock::now();
      arm_now = !std::exchange(state_->armed, true);
      due = state_->used + state_->keep;
    }
  }
  // Whatever was not kept is freed here, outside the lock.
  buffer = boost::beast::flat_buffer();
  freed.reset();
  if (!arm_now) return;
  // Looks at the kept buffer once it may have been idle for the whole time;
  // used meanwhile, it looks again that much after the latest use.
  call_when_due(executor, due, [state = state_, executor]() -> std::optional<Clock::time_point> {
    std::optional<boost::beast::flat_buffer> dropped;
    {
      std::lock_guard lock(state->mutex);
      const Clock::time_point idle_until = state->used + state->keep;
      if (state->kept && Clock::now() < idle_until) return idle_until;
      dropped = std::move(state->kept);
      state->kept.reset();
      state->armed = false;
    }
    if (dropped) {
      dropped.reset();
      state->heap.request(executor);
    }
    return std::nullopt;
  });
}

std::size_t SpareReadBuffer::kept_capacity() const {
  std::lock_guard lock(state_->mutex);
  return state_->kept ? state_->kept->capacity() : 0;
}

}  // namespace qv::local
