#include "async/sleep.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace qv::async {

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> with_timeout(Clock::duration d, asio::awaitable<void> task) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(task) || sleep_for(d));
  co_return r.index() == 0;
}

}  // namespace qv::async
