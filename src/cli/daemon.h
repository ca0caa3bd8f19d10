// The two daemon futures that `run` blocks on, one per mode. Each runs until a
// console event or a stop request (or a failure) and then shuts down.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "async/asio.h"
#include "cli/stop_signal.h"

namespace qv::cli {

struct RelayDaemonSettings {
  std::string relay_url;
  std::string daemon_id;
  std::optional<std::string> token;  // a secret: never log it
  std::int64_t terminal_detached_ttl_ms = 0;
  std::int64_t acp_idle_suspend_ms = 0;
};

struct LocalDaemonSettings {
  std::string daemon_id;
  std::uint16_t port = 0;
  std::int64_t terminal_detached_ttl_ms = 0;
  std::int64_t acp_idle_suspend_ms = 0;
};

struct DaemonError {
  std::string text;
  const std::string& message() const { return text; }
};

// `stop` is the run's StopSignal; the local control channel holds a copy.
async::Task<std::expected<void, DaemonError>> run_relay_daemon(RelayDaemonSettings settings,
                                                               StopSignal stop);
async::Task<std::expected<void, DaemonError>> run_local_daemon(LocalDaemonSettings settings,
                                                               StopSignal stop);

}  // namespace qv::cli
