#include "async/blocking.h"

#include <algorithm>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/thread_pool.hpp>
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
      : service(ctx), pool_(std::max<std::size_t>(1, threads)) {}

  void post(std::move_only_function<void()> fn) { asio::post(pool_, std::move(fn)); }

 private:
  void shutdown() override {
    pool_.stop();
    pool_.join();
  }

  asio::thread_pool pool_;
};

}  // namespace

void post_blocking(asio::execution_context& ctx, std::move_only_function<void()> fn) {
  asio::use_service<BlockingService>(ctx).post(std::move(fn));
}

void install_blocking_pool(asio::execution_context& ctx, std::size_t threads) {
  asio::make_service<BlockingService>(ctx, threads);
}

}  // namespace qv::async
