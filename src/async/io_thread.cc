#include "async/io_thread.h"

namespace qv::async {

// The hint 1 lets the loop queue its own thread's posts without a wake-up;
// posts from other threads still take the lock.
IoThread::IoThread()
    : context_(std::make_shared<asio::io_context>(1)),
      work_(context_->get_executor()),
      thread_([context = context_] { context->run(); }) {}

IoThread::~IoThread() {
  work_.reset();
  context_->stop();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace qv::async
