#include "relay/reconnect_loop.h"

#include <algorithm>
#include <optional>
#include <random>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/sleep.h"
#include "core/log.h"
#include "relay/log_target.h"

namespace qv::relay {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Which of the three branches of a wait finished, with what it gave.
struct WaitEnd {
  enum class Kind { Console, Stop, Third } kind = Kind::Third;
  std::string console_label;
  std::optional<std::expected<void, RelayLinkError>> session;
};

async::Task<WaitEnd> console_branch(const ReconnectLoop& loop) {
  std::string_view label = co_await loop.wait_for_console_signal();
  co_return WaitEnd{.kind = WaitEnd::Kind::Console, .console_label = std::string(label)};
}

async::Task<WaitEnd> stop_branch(const ReconnectLoop& loop) {
  co_await loop.wait_for_stop_request();
  co_return WaitEnd{.kind = WaitEnd::Kind::Stop};
}

async::Task<WaitEnd> session_branch(const ReconnectLoop& loop) {
  // Not awaited inside a braced initializer: g++ 12 destroys such temporaries twice.
  auto outcome = co_await loop.run_session();
  WaitEnd end;
  end.session = std::move(outcome);
  co_return end;
}

async::Task<WaitEnd> back_off_branch(const ReconnectLoop& loop, std::chrono::seconds wait) {
  co_await loop.back_off(wait);
  co_return WaitEnd{};
}

// The three raced, started in a cyclic order from a random one, so that none
// wins every tie.
async::Task<WaitEnd> race(async::Task<WaitEnd> a, async::Task<WaitEnd> b, async::Task<WaitEnd> c) {
  thread_local std::minstd_rand engine{std::random_device{}()};
  const auto take = [](auto& won) { return std::visit([](WaitEnd& end) { return std::move(end); }, won); };
  switch (std::uniform_int_distribution<int>(0, 2)(engine)) {
    case 0: {
      auto won = co_await (std::move(a) || std::move(b) || std::move(c));
      co_return take(won);
    }
    case 1: {
      auto won = co_await (std::move(b) || std::move(c) || std::move(a));
      co_return take(won);
    }
    default: {
      auto won = co_await (std::move(c) || std::move(a) || std::move(b));
      co_return take(won);
    }
  }
}

}  // namespace

async::Task<void> run_reconnect_loop(const ReconnectLoop& loop) {
  std::chrono::seconds backoff = kInitialBackoff;
  for (;;) {
    WaitEnd first = co_await race(console_branch(loop), stop_branch(loop), session_branch(loop));
    if (first.kind == WaitEnd::Kind::Console) {
      core::log::info(kLogTarget, first.console_label + " received; shutting down");
      co_return;
    }
    if (first.kind == WaitEnd::Kind::Stop) {
      core::log::info(kLogTarget, "stop requested (quillvane stop); shutting down");
      co_return;
    }
    if (*first.session) {
      core::log::info(kLogTarget, "relay connection closed; reconnecting");
      backoff = kInitialBackoff;
    } else {
      core::log::error(kLogTarget, "relay connection error",
                       {{"error", first.session->error().context},
                        {"retry_in_s", backoff.count()},
                        {"cause", first.session->error().cause}});
    }

    WaitEnd second = co_await race(console_branch(loop), stop_branch(loop), back_off_branch(loop, backoff));
    if (second.kind == WaitEnd::Kind::Console) co_return;
    if (second.kind == WaitEnd::Kind::Stop) {
      core::log::info(kLogTarget, "stop requested (quillvane stop); shutting down");
      co_return;
    }
    backoff = std::min(2 * backoff, std::chrono::seconds(kMaxBackoff));
  }
}

}  // namespace qv::relay
