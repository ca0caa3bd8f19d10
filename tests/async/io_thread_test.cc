#include "async/io_thread.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <set>
#include <thread>

namespace qv::async {
namespace {

TEST(IoThread, RunsEverythingOnOneThreadOtherThanTheCallers) {
  IoThread io;
  std::set<std::thread::id> seen;  // touched only on the loop's thread
  std::promise<std::set<std::thread::id>> done;
  // Posts from outside and from the loop itself, nested.
  for (int i = 0; i < 100; ++i) {
    asio::post(io.executor(), [&, ex = io.executor()] {
      seen.insert(std::this_thread::get_id());
      asio::post(ex, [&] { seen.insert(std::this_thread::get_id()); });
    });
  }
  asio::post(io.executor(), [&, ex = io.executor()] { asio::post(ex, [&] { done.set_value(seen); }); });
  auto threads = done.get_future().get();
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST(IoThread, ReleasedByWorkOnItsOwnThreadEndsWithoutJoiningItself) {
  auto io = std::make_shared<std::unique_ptr<IoThread>>(std::make_unique<IoThread>());
  std::promise<void> released;
  // A shared object whose last owner is work running on the loop.
  struct Probe {
    std::promise<void>* released = nullptr;
    ~Probe() { released->set_value(); }
  };
  auto probe = std::make_shared<Probe>();
  probe->released = &released;
  asio::post((*io)->executor(), [io, probe = std::move(probe)]() mutable {
    io->reset();  // joining here would throw and end the process
  });
  io.reset();
  probe.reset();
  released.get_future().wait();
}

}  // namespace
}  // namespace qv::async
