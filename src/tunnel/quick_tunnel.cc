#include "tunnel/quick_tunnel.h"

#include <csignal>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/channel.h"
#include "async/runtime.h"
#include "async/sleep.h"
#include "core/log.h"
#include "core/quoted.h"
#include "tunnel/cloudflared_install.h"
#include "tunnel/exit_text.h"
#include "tunnel/log_target.h"
#include "tunnel/tunnel_output.h"

namespace qv::tunnel {
namespace {

async::Task<void> reap_cloudflared_child(proc::Child child) {
  try {
    co_await child.wait();
  } catch (const std::exception&) {
    // The runtime is stopping; dropping the child reaps it.
  }
  core::log::debug(kLogTarget, "cloudflared child reaped");
}

// Ends the client now; what is left is the wait for its exit.
proc::Child terminate(proc::Child child) {
  if (!child.try_wait()) child.kill_group(SIGKILL);
  return child;
}

}  // namespace

std::vector<std::string> with_no_autoupdate(std::vector<std::string> args) {
  if (args.empty() || args.front() != "tunnel") return args;
  for (const std::string& arg : args) {
    if (arg == "--no-autoupdate") return args;
  }
  args.insert(args.begin() + 1, "--no-autoupdate");
  return args;
}

async::Task<std::expected<CloudflaredTunnel, std::string>> start_quick_tunnel(QuickTunnelConfig config) {
  auto installed = co_await ensure_cloudflared_installed(config.data_dir, config.downloads);
  if (!installed) co_return std::unexpected(std::move(installed.error()));

  const std::vector<std::string> args = with_no_autoupdate(std::move(config.args));
  const auto started_at = std::chrono::steady_clock::now();
  proc::Command command;
  command.argv.push_back(installed->string());
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.in = proc::Stdio::null;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto child = proc::Child::spawn(executor, command);
  if (!child) co_return std::unexpected("failed to spawn cloudflared: " + start_error_text(child.error()));
  const auto pid = static_cast<std::uint32_t>(child->pid());
  core::log::info(kLogTarget, "cloudflared spawned",
                  {{"session_id", config.session_id ? std::string_view(*config.session_id) : std::string_view("-")},
                   {"port", config.port ? std::int64_t{*config.port} : std::int64_t{-1}},
                   {"pid", pid},
                   {"args", core::debug_quoted_list(args)}});

  // Spawned with both outputs piped, so both are there.
  std::optional<proc::PipeReader> out = child->take_stdout();
  std::optional<proc::PipeReader> err = child->take_stderr();
  if (!out) co_return std::unexpected(std::string("cloudflared stdout missing"));
  if (!err) co_return std::unexpected(std::string("cloudflared stderr missing"));
  auto pattern = compile_address_pattern();
  if (!pattern->ok()) co_return std::unexpected(pattern->error());

  auto [address_tx, address_rx] = async::make_channel<std::string>();
  auto tail = std::make_shared<StderrTail>();
  OutputReaderContext shared{.session_id = config.session_id,
                             .port = config.port,
                             .pid = pid,
                             .started_at = started_at,
                             .startup_lines = std::make_shared<std::atomic<std::uint64_t>>(0),
                             .address_pattern = pattern,
                             .address_offered = std::make_shared<std::atomic<bool>>(false)};
  OutputReaderContext out_context = shared;
  out_context.stream = "stdout";
  out_context.address = address_tx;
  OutputReaderContext err_context = std::move(shared);
  err_context.stream = "stderr";
  err_context.address = std::move(address_tx);
  err_context.stderr_tail = tail;
  async::spawn(executor, drain_cloudflared_output(std::move(*out), std::move(out_context)));
  async::spawn(executor, drain_cloudflared_output(std::move(*err), std::move(err_context)));

  // The channel closes once both readers have ended without an address.
  std::optional<std::optional<std::string>> address =
      co_await async::with_timeout(std::chrono::milliseconds(config.timeout_ms), address_rx.recv());
  if (address && *address) {
    co_return CloudflaredTunnel{.child = std::move(*child),
                                .url = std::move(**address),
                                .pid = pid,
                                .started_at = started_at,
                                .stderr_tail = std::move(tail),
                                .executor = executor};
  }
  std::string text = address ? "cloudflared stdout/stderr closed without reporting a URL. "
                             : "cloudflared did not report a " + std::string(kQuickTunnelDomain) +
                                   " URL within timeout. ";
  async::spawn(executor, reap_cloudflared_child(terminate(std::move(*child))));
  const std::string captured = tail->text();
  text += captured.empty() ? "no stderr captured" : "stderr: " + captured;
  co_return std::unexpected(std::move(text));
}

void stop_cloudflared_tunnel(CloudflaredTunnel tunnel) {
  core::log::info(kLogTarget, "stopping cloudflared tunnel", {{"url", tunnel.url}});
  async::spawn(tunnel.executor, reap_cloudflared_child(terminate(std::move(tunnel.child))));
}

async::Task<void> stop_cloudflared_tunnel_and_wait(CloudflaredTunnel tunnel) {
  core::log::info(kLogTarget, "stopping cloudflared tunnel", {{"url", tunnel.url}});
  co_await reap_cloudflared_child(terminate(std::move(tunnel.child)));
}

}  // namespace qv::tunnel
