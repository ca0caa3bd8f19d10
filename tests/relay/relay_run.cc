#include "relay/relay_run.h"

#include "async/sleep.h"
#include "relay/relay_address.h"
#include "session/session_manager.h"
#include "terminal/terminal_manager.h"

namespace qv::relay::testing {

RelayRun::RelayRun(const std::filesystem::path& data_dir, const std::string& relay_url, RelayRunOptions options)
    : url_(*build_relay_url(relay_url, std::nullopt, options.daemon_id)),
      runtime_({.worker_threads = options.worker_threads}) {
  state_ = *daemon::new_relay_daemon_state({.daemon_id = options.daemon_id,
                                            .config_dir = data_dir,
                                            .terminal_detached_ttl_ms = options.detached_ttl_ms,
                                            .executor = runtime_.executor()});
  // The run's terminals again, with the reaper as often as asked.
  if (state_.terminals->reaper) state_.terminals->reaper->abort();
  state_.terminals = terminal::new_terminal_manager(
      state_.outbound, options.detached_ttl_ms,
      {.data_dir = data_dir, .executor = runtime_.executor(), .tunables = {.reap_period = options.reap_period}});
  state_.management = daemon::new_management_tasks(state_, options.management_limits);
  wiring_.emplace(state_, options.line_limits);
  loop_ = ReconnectLoop{
      .run_session =
          [this] {
            return run_relay_session(url_, *state_.outbound, wiring_->handle_text,
                                     {.forget_clients = [this] { return wiring_->forget_clients(); }});
          },
      .wait_for_console_signal = []() -> async::Task<std::string_view> {
        co_await async::sleep_for(std::chrono::hours(24));
        co_return "never";
      },
      .wait_for_stop_request = [this]() -> async::Task<void> {
        for (;;) {
          const std::uint64_t seen = stop_.generation();
          if (stopping_.load()) co_return;
          co_await stop_.notified_since(seen);
        }
      },
      .back_off = [this](std::chrono::seconds) -> async::Task<void> { co_await reconnect_.notified(); },
  };
  run_ = std::async(std::launch::async, [this] { runtime_.block_on(run_reconnect_loop(loop_)); });
}

RelayRun::~RelayRun() {
  stopping_.store(true);
  stop_.notify_all();
  run_.wait();
  wiring_->lines->stop();
  runtime_.block_on(session::drain_sessions_on_shutdown(*state_.sessions));
  runtime_.block_on(terminal::shutdown_all_terminals(*state_.terminals));
  runtime_.block_on(wiring_->lines->until_idle());
  outbound::unplug_relay_outbound(*state_.outbound);
}

}  // namespace qv::relay::testing
