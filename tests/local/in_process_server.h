// The local server in this process: a local run's state and its server on a
// free loopback port, with the given limits (and heap release), over a data
// folder of its own with the test devices paired. For what a test can only
// reach through the server's seams, time or count: it serves until the
// object goes, then closes its WebSockets and ends its sessions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>

#include "async/channel.h"
#include "async/oneshot.h"
#include "async/runtime.h"
#include "daemon/daemon_state.h"
#include "local/heap_release.h"
#include "local/local_clients.h"
#include "local/local_server.h"
#include "local/test_devices.h"
#include "outbound/relay_outbound.h"
#include "session/session_manager.h"
#include "support/temp_dir.h"

namespace qv::local {

class InProcessServer {
 public:
  explicit InProcessServer(const LocalServerLimits& limits, HeapRelease heap = HeapRelease())
      : devices_(make_test_devices(home_.path())) {
    state_ = *daemon::new_local_daemon_state({.daemon_id = "qv-test",
                                              .config_dir = home_.path(),
                                              .terminal_detached_ttl_ms = 60000,
                                              .acp_idle_suspend_ms = 0,
                                              .executor = runtime_.executor()});
    // Every message for a phone reaches its connection through the router.
    auto [outbound_tx, outbound_rx] = async::make_channel<outbound::WsMessage>();
    outbound::replug_relay_outbound(*state_.outbound, std::move(outbound_tx));
    runtime_.spawn(run_local_outbound_router(std::move(outbound_rx), state_.local_clients));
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
      // As the daemon stops: a session a test left running ends with its agent.
      runtime_.block_on(session::drain_sessions_on_shutdown(*state_.sessions));
    });
  }

  async::asio::any_io_executor executor() { return runtime_.executor(); }
  // The run's data folder: its pairings and end-to-end-encryption identity.
  const std::filesystem::path& home() const { return home_.path(); }
  // The paired devices, and the credential of the plain one.
  const TestDevices& devices() const { return devices_; }
  const std::string& credential() const { return devices_.credential; }
  daemon::DaemonState& state() { return state_; }

 private:
  // Declared first: what runs on the runtime goes before it.
  test_support::TempDir home_;
  TestDevices devices_;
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
