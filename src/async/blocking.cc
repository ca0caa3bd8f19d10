#include "async/blocking.h"

#include <algorithm>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <thread>

namespace qv::async {
namespace {

std::size_t default_blocking_threads() { return std::max<std::size_t>(4, std::thread::hardware_concurrency()); }

// The pool lives as a service of its execution context, so each context (each
// runtime, each test) has its own and it is joined when the context shuts down.
class BlockingService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit BlockingService(asio::execution_context& ctx) : BlockingService(ctx, default_blocking_threads()) {}
  BlockingService(asio::execution_context& ctx, std::size_t threads)
      : service(ctx), pool_(std::in_place, std::max<std::size_t>(1, threads)) {}

  // Work handed over once the context is shutting down is dropped here.
  void post(std::move_only_function<void()> fn) {
    if (pool_) asio::post(*pool_, std::move(fn));
  }

 private:
  void shutdown() override {
    pool_->stop();
    pool_->join();
    // What never ran goes now, while the context's other services stand:
    // its handlers hold executors (strands) of theirs.
    pool_.reset();
  }

  std::optional<asio::thread_pool> pool_;
};

}  // namespace

void post_blocking(asio::execution_context& ctx, Share, std::move_only_function<void()> fn) {
  asio::use_service<BlockingService>(ctx).post(std::move(fn));
}

void install_blocking_pool(asio::execution_context& ctx, std::size_t threads) {
  asio::make_service<BlockingService>(ctx, threads);
}

}  // namespace qv::async
