// The master side of a terminal's pty. The reader, writer and waiter tasks
// use it on its strand; resizes come from any task and take the mutex. The
// waiter (or a shutdown) closes it, which ends the reader's and the writer's
// pending operations even when a stray process still holds the other side.
#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "async/asio.h"
#include "core/fd.h"

namespace qv::terminal {

namespace asio = boost::asio;

class PtyMaster : public std::enable_shared_from_this<PtyMaster> {
 public:
  PtyMaster(asio::any_io_executor ex, core::UniqueFd fd);
  PtyMaster(const PtyMaster&) = delete;
  PtyMaster& operator=(const PtyMaster&) = delete;

  asio::strand<asio::any_io_executor>& strand() { return strand_; }

  // The open descriptor, or null once closed. Only on the strand.
  asio::posix::stream_descriptor* descriptor() { return descriptor_ ? &*descriptor_ : nullptr; }

  // Sets the window size while the pty is open; false when it is closed or
  // the system refused. From any thread.
  bool resize(std::uint16_t rows, std::uint16_t cols);
  bool is_open();

  // Closes the pty now. Only on the strand.
  void close();
  // Closes the pty on its strand, from anywhere.
  void close_soon();

 private:
  asio::strand<asio::any_io_executor> strand_;
  std::mutex mutex_;  // guards descriptor_'s presence against resizes
  std::optional<asio::posix::stream_descriptor> descriptor_;
};

}  // namespace qv::terminal
