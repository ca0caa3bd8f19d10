// A local run's state and server in this process, on a free loopback port,
// for what a test can only reach through the server's seams: serving until
// the object goes, then closing its WebSockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>

#include "async/channel.h"
#include "async/oneshot.h"
#include "async/runtime.h"
#include "daemon/daemon_state.h"
#include "local/local_clients.h"
#include "local/local_server.h"
#include "outbound/relay_outbound.h"

namespace qv::local {

class InProcessServer {
 public:
  // `data_dir` holds the run's pairings and end-to-end-encryption identity.
  InProcessServer(const std::filesystem::path& data_dir, const LocalServerLimits& limits) {
    state_ = *daemon::new_local_daemon_state({.daemon_id = "qv-test",
                                              .config_dir = data_dir,
                                              .terminal_detached_ttl_ms = 60000,
                                              .acp_idle_suspend_ms = 0,
                                              .executor = runtime_.executor()});
    // Every message for a phone reaches its connection through the router.
    auto [outbound_tx, outbound_rx] = async::make_channel<outbound::WsMessage>();
    outbound::replug_relay_outbound(*state_.outbound, std::move(outbound_tx));
    runtime_.spawn(run_local_outbound_router(std::move(outbound_rx), state_.local_clients));
    router = build_local_router(state_, limits);
    auto acceptor = bind_local_listener(runtime_.executor(), 0);
    port = acceptor->local_endpoint().port();
    acceptor_.emplace(std::move(*acceptor));
  }
  ~InProcessServer() {
    if (stop_) stop_->send(true);
    if (served_.valid()) served_.wait();
  }
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  // Set the router's seams first.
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

 private:
  // Declared first: what runs on the runtime goes before it.
  async::Runtime runtime_;
  daemon::DaemonState state_;

 public:
  std::shared_ptr<LocalRouter> router;
  std::uint16_t port = 0;

 private:
  std::optional<tcp::acceptor> acceptor_;
  std::optional<async::OneShotSender<bool>> stop_;
  std::future<void> served_;
};

}  // namespace qv::local
