// The local server in this process: a local run's state and its server on
// loopback, with the given limits, and a paired device's credential. For
// what only a seam can time or count.
#pragma once

#include <future>
#include <optional>
#include <string>

#include "async/oneshot.h"
#include "async/runtime.h"
#include "daemon/daemon_state.h"
#include "local/local_server.h"
#include "outbound/relay_outbound.h"
#include "pairing/pairing_store.h"
#include "support/temp_dir.h"

namespace qv::local {

class InProcessServer {
 public:
  explicit InProcessServer(const LocalServerLimits& limits, HeapRelease heap = HeapRelease()) {
    auto store = pairing::open_pairing_store(home_.path());
    credential = pairing::mint_device_credential(*store, pairing::ProfileType::Local, "test", std::nullopt)->credential;
    state_ = *daemon::new_local_daemon_state({.daemon_id = "qv-test",
                                              .config_dir = home_.path(),
                                              .terminal_detached_ttl_ms = 60000,
                                              .acp_idle_suspend_ms = 0,
                                              .executor = runtime_.executor()});
    auto [tx, rx] = async::make_channel<outbound::WsMessage>();
    outbound::replug_relay_outbound(*state_.outbound, std::move(tx));
    runtime_.spawn(run_local_outbound_router(std::move(rx), state_.local_clients));
    router = build_local_router(state_, limits, std::move(heap));
    auto acceptor = bind_local_listener(runtime_.executor(), 0);
    port = acceptor->local_endpoint().port();
    acceptor_.emplace(std::move(*acceptor));
  }
  ~InProcessServer() {
    if (stop_) stop_->send(true);
    if (served_.valid()) served_.wait();
    outbound::unplug_relay_outbound(*state_.outbound);
  }

  void serve() {
    auto [stop_tx, stop_rx] = async::make_oneshot<bool>();
    stop_ = std::move(stop_tx);
    served_ = std::async(std::launch::async, [this, rx = std::move(stop_rx)]() mutable {
      auto wait = [](async::OneShotReceiver<bool> r) -> async::Task<void> { co_await r.recv(); };
      runtime_.block_on(serve_local_http(*acceptor_, router, wait(std::move(rx))));
      runtime_.block_on(close_local_sockets(*router));
    });
  }

  async::asio::any_io_executor executor() { return runtime_.executor(); }
  const std::filesystem::path& home() const { return home_.path(); }
  daemon::DaemonState& state() { return state_; }

 private:
  // Declared first: what runs on the runtime goes before it.
  test_support::TempDir home_;
  async::Runtime runtime_;
  daemon::DaemonState state_;

 public:
  std::shared_ptr<LocalRouter> router;
  std::string credential;
  std::uint16_t port = 0;

 private:
  std::optional<tcp::acceptor> acceptor_;
  std::optional<async::OneShotSender<bool>> stop_;
  std::future<void> served_;
};

}  // namespace qv::local
