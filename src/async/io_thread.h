// An event loop run by one thread of its own.
//
//   async::IoThread io;
//   auto strand = asio::make_strand(io.executor());
//
// For I/O that completes in many small steps, such as a pty's reads: on the
// runtime's threads every completion may be handed to another thread, and
// waking a sleeping thread costs more than the read itself.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>

#include "async/asio.h"

namespace qv::async {

class IoThread {
 public:
  IoThread();
  // Stops the loop and joins the thread. Work still queued is destroyed
  // without running, after the thread ends.
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  asio::any_io_executor executor() { return context_->get_executor(); }

 private:
  // Shared with the thread, so that an IoThread released by a task on its own
  // thread does not join itself: the thread then ends on its own and frees
  // the loop last.
  std::shared_ptr<asio::io_context> context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace qv::async
