// A quick tunnel: the tunnel client publishing one local HTTP origin under a
// public https address of the quick-tunnel service, learnt from its output.
//
//   QuickTunnelConfig config{.args = {"tunnel", "--url", origin}, .timeout_ms = 30000};
//   auto tunnel = co_await start_quick_tunnel(std::move(config));
//   if (tunnel) ... tunnel->url ...; stop_cloudflared_tunnel(std::move(*tunnel));
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/asio.h"
#include "download/cancel.h"
#include "proc/child.h"
#include "tunnel/stderr_tail.h"

namespace qv::tunnel {

namespace asio = boost::asio;

struct QuickTunnelConfig {
  // The client's arguments, before "--no-autoupdate" is added.
  std::vector<std::string> args;
  // Only fields of the log events.
  std::optional<std::string> session_id;
  std::optional<std::uint16_t> port;
  // How long to wait for the public address once the client runs.
  std::uint64_t timeout_ms = 30000;
  // Where the client is kept (bin/cloudflared); the current folder when absent.
  std::optional<std::filesystem::path> data_dir;
  // Stops the client's first download when requested (the daemon stopping).
  std::shared_ptr<const download::Cancel> downloads;
};

// A running client. It leads its own process group; dropping the tunnel
// kills that group (no client outlives its owner), while
// stop_cloudflared_tunnel ends it without waiting and logs the stop.
struct CloudflaredTunnel {
  proc::Child child;
  // The public address exactly as the client printed it.
  std::string url;
  std::optional<std::uint32_t> pid;
  // Taken just before the spawn; the base of every elapsed_ms.
  std::chrono::steady_clock::time_point started_at;
  std::shared_ptr<StderrTail> stderr_tail;
  // Where the reaper of a stopped client runs.
  asio::any_io_executor executor;
};

// "tunnel" first and no "--no-autoupdate" anywhere: "--no-autoupdate" goes
// right after "tunnel"; any other list is returned unchanged.
std::vector<std::string> with_no_autoupdate(std::vector<std::string> args);

// Provisions the client, starts it (standard input the null device, both
// outputs read to their end by detached readers) and waits up to timeout_ms
// for its first public address. Failure texts: provisioning's; "failed to
// spawn cloudflared: {}"; "cloudflared stdout/stderr closed without
// reporting a URL. {detail}"; "cloudflared did not report a
// trycloudflare.com URL within timeout. {detail}", detail being "stderr: "
// and the standard-error tail, or "no stderr captured". A client that gave
// no address, or whose start is cancelled, is killed.
async::Task<std::expected<CloudflaredTunnel, std::string>> start_quick_tunnel(QuickTunnelConfig config);

// Kills the client's process group (unless its exit was already collected)
// and reaps it in a detached task; never blocks.
void stop_cloudflared_tunnel(CloudflaredTunnel tunnel);

// The same, returning once the client has ended and been reaped: for the
// daemon's own stop, so no client outlives it.
async::Task<void> stop_cloudflared_tunnel_and_wait(CloudflaredTunnel tunnel);

}  // namespace qv::tunnel
