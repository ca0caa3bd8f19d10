// A relay run inside the test process: the run's components and its
// connection loop against a relay, wired as `quillvane run` wires them (every
// relay client through the client message handler, every management request
// through the request router in its device's queue, every client forgotten
// when a connection ends). The wait before each reconnection ends only when
// the caller allows it, and the terminal reaper runs as often as asked.
//
//   RelayRun run(data_dir, relay.daemon_url(), {.detached_ttl_ms = 300});
//   relay.reset_daemons();   // the session ends...
//   run.allow_reconnect();   // ...and the next one starts
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "async/notifier.h"
#include "async/runtime.h"
#include "daemon/daemon_state.h"
#include "daemon/relay_wiring.h"
#include "net/url.h"
#include "relay/reconnect_loop.h"
#include "relay/relay_session.h"

namespace qv::relay::testing {

struct RelayRunOptions {
  std::string daemon_id = "qv-run";
  std::int64_t detached_ttl_ms = 60000;
  std::chrono::milliseconds reap_period{30000};
  // Bounds at their edge.
  ManagementLimits management_limits = {};
  LineLimits line_limits = {};
  // The runtime's threads (0: as many as a daemon's).
  std::size_t worker_threads = 0;
};

class RelayRun {
 public:
  RelayRun(const std::filesystem::path& data_dir, const std::string& relay_url, RelayRunOptions options = {});
  ~RelayRun();
  RelayRun(const RelayRun&) = delete;
  RelayRun& operator=(const RelayRun&) = delete;

  // Lets the loop connect again after the session that ended.
  void allow_reconnect() { reconnect_.notify_one(); }
  outbound::RelayOutbound& sink() { return *state_.outbound; }
  pairing::PairingContext& pairing() { return *state_.pairing; }
  session::SessionManager& sessions() { return *state_.sessions; }
  // The management requests running for the relay's connection.
  const ManagementTasks& management() const { return *wiring_->clients.management; }
  // The lines of the relay's phone connections.
  const ClientLines& lines() const { return *wiring_->lines; }
  // Runs a task on the run's runtime from another thread and waits for it.
  template <class T>
  T block_on(async::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

 private:
  net::Url url_;
  async::Runtime runtime_;
  daemon::DaemonState state_;
  std::optional<daemon::RelayWiring> wiring_;
  // Once set it stays set: a stop that came as the link ended, and was taken
  // by the branch that lost the race, is seen again by the next wait.
  std::atomic<bool> stopping_{false};
  async::Notifier stop_;
  async::Notifier reconnect_;
  ReconnectLoop loop_;
  std::future<void> run_;
};

}  // namespace qv::relay::testing
