#include "cli/run.h"

#include <cstdio>
#include <exception>
#include <limits>

#include "async/runtime.h"
#include "cli/config.h"
#include "cli/config_dir.h"
#include "cli/daemon.h"
#include "cli/daemon_mode.h"
#include "cli/data_dir_lock.h"
#include "cli/dead_writer_temporaries.h"
#include "cli/identity.h"
#include "cli/log_target.h"
#include "cli/stop_signal.h"
#include "core/env.h"
#include "core/log.h"
#include "core/quoted.h"
#include "net/url.h"
#include "tunnel/quick_tunnel.h"

namespace qv::cli {
namespace {

// How long the relay tunnel may take to report its public address.
constexpr std::uint64_t kRelayTunnelWaitMs = 30000;

void print_error(const std::string& text) {
  std::fprintf(stderr, "error: %s\n", text.c_str());
  std::fflush(stderr);
}

std::optional<async::Runtime> build_runtime() {
  try {
    return std::optional<async::Runtime>(std::in_place);
  } catch (const std::exception& e) {
    print_error(std::string("failed to start async runtime: ") + e.what());
    return std::nullopt;
  }
}

// Before anything is written or bound: one daemon per data directory. Then
// the temporaries that writers killed mid-write left, before this run writes.
std::optional<DataDirLock> take_data_dir() {
  std::optional<DataDirLock> lock = lock_data_dir_for_run();
  if (lock) sweep_dead_writer_temporaries(config_dir());
  return lock;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// With QUILLVANE_RELAY_TUNNEL exactly "true", publishes the relay's origin
// through a quick tunnel for as long as the daemon runs. A tunnel that cannot
// start is logged and the daemon goes on without it.
std::optional<tunnel::CloudflaredTunnel> start_relay_tunnel_if_asked(async::Runtime& runtime,
                                                                     const std::string& relay_url) {
  if (core::env_var("QUILLVANE_RELAY_TUNNEL") != "true") return std::nullopt;
  const std::string origin = relay_tunnel_origin(relay_url);
  core::log::info(kLogTarget, "starting relay tunnel for " + origin + "...");
  tunnel::QuickTunnelConfig config{
      .args = {"tunnel", "--url", origin}, .timeout_ms = kRelayTunnelWaitMs, .data_dir = config_dir()};
  auto started = runtime.block_on(tunnel::start_quick_tunnel(std::move(config)));
  if (!started) {
    core::log::error(kLogTarget, "Relay tunnel failed: " + started.error());
    return std::nullopt;
  }
  core::log::info(kLogTarget, "Relay tunnel: " + started->url);
  std::printf("Relay tunnel: %s\n", started->url.c_str());
  std::fflush(stdout);
  return std::move(*started);
}

// The relay link speaks WebSocket only: any other scheme could never connect,
// so it is refused here rather than retried for ever. A URL that does not
// parse at all is left to the daemon, which reports it as invalid. Only the
// scheme is shown: the query may hold a token.
std::optional<std::string> unsupported_relay_scheme(std::string_view relay_url) {
  auto url = net::parse_url(relay_url);
  if (!url || url->scheme == "ws" || url->scheme == "wss") return std::nullopt;
  return "unsupported relay URL scheme " + core::debug_quoted(url->scheme) +
         ": the relay URL must begin with wss:// (or ws:// for a relay without TLS); check --relay-url, "
         "QUILLVANE_RELAY_URL and relayUrl in config.json";
}

template <class T>
std::expected<void, DaemonError> block_on_daemon(async::Runtime& runtime, async::Task<T> daemon) {
  try {
    return runtime.block_on(std::move(daemon));
  } catch (const std::exception& e) {
    return std::unexpected(DaemonError{e.what()});
  }
}

int run_relay(const std::optional<std::filesystem::path>& config_path, const Run& options) {
  auto config = load_config(config_path);
  if (!config) {
    print_error(config.error().message());
    return 1;
  }
  std::string relay_url = resolve_relay_url(*config, options.relay_url);
  if (auto refused = unsupported_relay_scheme(relay_url)) {
    print_error(*refused);
    return 1;
  }
  const std::int64_t ttl_ms =
      minutes_to_millis(config->terminal_detached_ttl_minutes, kDefaultTerminalDetachedTtlMs);
  const std::int64_t idle_ms =
      minutes_to_millis(config->acp_idle_suspend_minutes, kDefaultAcpIdleSuspendMs);

  core::log::init_logging();
  const std::optional<DataDirLock> lock = take_data_dir();
  if (!lock) return 1;
  std::optional<std::string> daemon_id = resolve_daemon_identity(options.daemon_id);
  if (!daemon_id) return 1;

  std::optional<async::Runtime> runtime = build_runtime();
  if (!runtime) return 1;
  std::optional<tunnel::CloudflaredTunnel> relay_tunnel = start_relay_tunnel_if_asked(*runtime, relay_url);

  auto outcome = block_on_daemon(
      *runtime, run_relay_daemon(RelayDaemonSettings{.relay_url = std::move(relay_url),
                                                     .daemon_id = std::move(*daemon_id),
                                                     .token = options.token,
                                                     .terminal_detached_ttl_ms = ttl_ms,
                                                     .acp_idle_suspend_ms = idle_ms},
                                 create_stop_signal()));
  // The client is gone (ended and reaped) before `run` returns.
  if (relay_tunnel) runtime->block_on(tunnel::stop_cloudflared_tunnel_and_wait(std::move(*relay_tunnel)));
  runtime.reset();
  if (!outcome) {
    core::log::error(kLogTarget, "daemon exited with error", {{"error", outcome.error().message()}});
    return 1;
  }
  return 0;
}

int run_local(const std::optional<std::filesystem::path>& config_path, const Run& options) {
  core::log::init_logging();
  const std::optional<DataDirLock> lock = take_data_dir();
  if (!lock) return 1;
  const std::uint16_t port = resolve_local_port(options.local_port);
  std::optional<std::string> daemon_id = resolve_daemon_identity(options.daemon_id);
  if (!daemon_id) return 1;

  std::optional<async::Runtime> runtime = build_runtime();
  if (!runtime) return 1;

  // Local mode runs on defaults when the configuration cannot be read.
  const LoadedConfig config = load_config(config_path).value_or(LoadedConfig{});
  const std::int64_t ttl_ms =
      minutes_to_millis(config.terminal_detached_ttl_minutes, kDefaultTerminalDetachedTtlMs);
  const std::int64_t idle_ms =
      minutes_to_millis(config.acp_idle_suspend_minutes, kDefaultAcpIdleSuspendMs);

  auto outcome = block_on_daemon(
      *runtime, run_local_daemon(LocalDaemonSettings{.daemon_id = std::move(*daemon_id),
                                                     .port = port,
                                                     .terminal_detached_ttl_ms = ttl_ms,
                                                     .acp_idle_suspend_ms = idle_ms},
                                 create_stop_signal()));
  runtime.reset();
  if (!outcome) {
    core::log::error(kLogTarget, "local daemon exited with error",
                     {{"error", outcome.error().message()}});
    print_error(outcome.error().message());
    return 1;
  }
  return 0;
}

}  // namespace

std::int64_t minutes_to_millis(std::optional<std::uint64_t> minutes, std::int64_t default_ms) {
  if (!minutes) return default_ms;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (*minutes > kMax / 60000) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(*minutes * 60000);
}

std::uint16_t resolve_local_port(std::optional<std::uint16_t> local_port_option) {
  if (local_port_option) return *local_port_option;
  return core::env_number<std::uint16_t>("QUILLVANE_DM_LOCAL_PORT", kDefaultLocalPort);
}

std::string relay_tunnel_origin(std::string_view relay_url) {
  std::string origin = replace_all(std::string(relay_url), "wss://", "https://");
  origin = replace_all(std::move(origin), "ws://", "http://");
  if (std::size_t query = origin.find('?'); query != std::string::npos) origin.resize(query);
  return origin;
}

int cmd_run(const std::optional<std::filesystem::path>& config_path, const Run& options) {
  auto mode = resolve_daemon_mode(options.mode, options.local, core::env_var("QUILLVANE_DM_MODE"));
  if (!mode) {
    print_error(mode.error().message());
    return 1;
  }
  return *mode == DaemonMode::Local ? run_local(config_path, options)
                                    : run_relay(config_path, options);
}

}  // namespace qv::cli
