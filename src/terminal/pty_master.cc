#include "terminal/pty_master.h"

#include <boost/asio/post.hpp>
#include <memory>

#include "platform/pty.h"

namespace qv::terminal {

PtyMaster::PtyMaster(asio::any_io_executor ex, core::UniqueFd fd) : strand_(asio::make_strand(std::move(ex))) {
  descriptor_.emplace(strand_, fd.release());
}

bool PtyMaster::resize(std::uint16_t rows, std::uint16_t cols) {
  std::lock_guard lock(mutex_);
  if (!descriptor_) return false;
  return platform::resize_pty(descriptor_->native_handle(), rows, cols).has_value();
}

bool PtyMaster::is_open() {
  std::lock_guard lock(mutex_);
  return descriptor_.has_value();
}

void PtyMaster::close() {
  std::optional<asio::posix::stream_descriptor> closing;
  {
    std::lock_guard lock(mutex_);
    closing.swap(descriptor_);
  }
  // Destroying the descriptor cancels its pending operations and closes the fd.
}

void PtyMaster::close_soon() {
  asio::post(strand_, [self = shared_from_this()] { self->close(); });
}

}  // namespace qv::terminal
