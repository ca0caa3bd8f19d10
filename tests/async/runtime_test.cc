#include "async/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "async/blocking.h"
#include "async/sleep.h"

namespace qv::async {
namespace {

using namespace std::chrono_literals;

TEST(AsyncRuntime, HasAtLeastTwoWorkers) {
  Runtime rt;
  EXPECT_GE(rt.worker_threads(), 2u);
}

TEST(AsyncRuntime, BlockOnReturnsValueAndRethrows) {
  Runtime rt({.worker_threads = 2});
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 42; }()), 42);
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }()),
               std::runtime_error);
}

TEST(AsyncRuntime, RunBlockingUsesThePoolAndResumesOnTheCallersStrand) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  rt.block_on([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto caller = std::this_thread::get_id();
    std::thread::id pool_thread;
    auto v = co_await run_blocking([&] {
      pool_thread = std::this_thread::get_id();
      return std::make_unique<int>(5);  // move-only results are fine
    });
    EXPECT_EQ(*v, 5);
    EXPECT_NE(pool_thread, caller);
    // block_on runs the task on a strand: it must be back on it.
    auto* strand = ex.target<asio::strand<asio::any_io_executor>>();
    EXPECT_NE(strand, nullptr);
    if (strand) {
      EXPECT_TRUE(strand->running_in_this_thread());
    }
    co_await run_blocking([] {});
    EXPECT_THROW(co_await run_blocking([]() -> int { throw std::logic_error("bad"); }), std::logic_error);
  }());
}

// A service of the test's own, shut down after the blocking pool (services
// go newest first): as the context goes it hands the pool work that holds
// one of the context's strands.
class LateWork : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit LateWork(asio::execution_context& ctx) : service(ctx) {}
  asio::any_io_executor strand;

 private:
  void shutdown() override {
    post_blocking(context(), [keep = std::exchange(strand, {})] {});
  }
};

// Work the blocking pool never ran goes while the context's other services
// still stand: a strand it holds is let go before the strands' service is.
TEST(AsyncRuntime, WorkTheBlockingPoolNeverRanGoesBeforeTheContextsServices) {
  auto context = std::make_unique<asio::io_context>();
  auto& late = asio::make_service<LateWork>(*context);
  install_blocking_pool(*context, 1);
  late.strand = asio::make_strand(context->get_executor());
  context.reset();
}

TEST(AsyncRuntime, WithTimeoutKeepsAFastResult) {
  Runtime rt({.worker_threads = 2});
  auto r = rt.block_on(with_timeout(10s, []() -> asio::awaitable<int> { co_return 3; }()));
  EXPECT_EQ(r, 3);
  auto late = rt.block_on(with_timeout(1ms, sleep_for(10s)));
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace qv::async
