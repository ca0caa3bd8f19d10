#include "async/runtime.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "async/blocking.h"
#include "async/large_blocks.h"

namespace qv::async {
namespace {

// See RuntimeOptions::fixed_thresholds.
constexpr int kAllocatorThreshold = 4 << 20;

// The environment's own say over the allocator wins.
bool allocator_set_by_environment() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return std::getenv("MALLOC_MMAP_THRESHOLD_") || std::getenv("MALLOC_TRIM_THRESHOLD_") ||
         std::getenv("MALLOC_ARENA_MAX") || (tunables && std::strstr(tunables, "glibc.malloc."));
}

}  // namespace

struct Runtime::Impl {
  // The hint is never 1: that would turn off the context's locking, and the
  // blocking pool posts into it from other threads.
  explicit Impl(std::size_t threads)
      : context(static_cast<int>(std::max<std::size_t>(threads, 2))), work(context.get_executor()) {}

  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  bool keeps_large_blocks = false;
};

Runtime::Runtime(RuntimeOptions options) {
  const bool fixed = options.fixed_thresholds && !allocator_set_by_environment();
  if (fixed) {
    ::mallopt(M_MMAP_THRESHOLD, kAllocatorThreshold);
    ::mallopt(M_TRIM_THRESHOLD, kAllocatorThreshold);
  }
  std::size_t hw = std::thread::hardware_concurrency();
  std::size_t workers = options.worker_threads ? options.worker_threads : std::max<std::size_t>(2, hw);
  std::size_t blocking = options.blocking_threads ? options.blocking_threads : std::max<std::size_t>(4, hw);
  impl_ = std::make_unique<Impl>(workers);
  if (fixed) {
    large_blocks().enable();
    impl_->keeps_large_blocks = true;
  }
  install_blocking_pool(impl_->context, blocking);
  impl_->threads.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    impl_->threads.emplace_back([ctx = &impl_->context] { ctx->run(); });
  }
}

Runtime::~Runtime() {
  impl_->work.reset();
  impl_->context.stop();
  for (auto& t : impl_->threads) t.join();
  if (impl_->keeps_large_blocks) large_blocks().disable();
}

void release_free_memory() { ::malloc_trim(0); }

asio::io_context& Runtime::context() { return impl_->context; }

asio::any_io_executor Runtime::executor() { return impl_->context.get_executor(); }

std::size_t Runtime::worker_threads() const { return impl_->threads.size(); }

}  // namespace qv::async
