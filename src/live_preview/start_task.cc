#include "live_preview/start_task.h"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/log.h"
#include "core/time.h"
#include "live_preview/live_preview_json.h"
#include "live_preview/log_target.h"
#include "live_preview/stop_previews.h"
#include "tunnel/quick_tunnel.h"
#include "tunnel/readiness_probe.h"

namespace qv::live_preview {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto elapsed = std::chrono::steady_clock::now() - since;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The request's own claim, still starting, or nothing.
PreviewEntry* own_entry(PreviewRegistry& locked, const PreviewStartRequest& request) {
  auto it = locked.entries.find(request.key);
  if (it == locked.entries.end()) return nullptr;
  PreviewEntry& entry = it->second;
  if (entry.status != kStatusStarting || entry.port != request.port || entry.claim != request.claim) return nullptr;
  return &entry;
}

// Writes the outcome into the entry and returns what the recipients are told.
json::Json settle(PreviewEntry& entry, std::string_view status, std::optional<std::string> url,
                  std::optional<std::string> error) {
  entry.status = std::string(status);
  entry.url = std::move(url);
  entry.error = std::move(error);
  entry.updated_at = static_cast<std::int64_t>(core::now_unix_millis());
  entry.start.release();
  return live_preview_entry_to_json(entry);
}

async::Task<void> run_start(const PreviewStartRequest& request) {
  const PreviewStartSettings& settings = request.settings;
  // Named first: g++ 12 mishandles a braced temporary passed to a coroutine
  // inside co_await.
  tunnel::QuickTunnelConfig config{.args = request.args,
                                   .session_id = request.session_id,
                                   .port = request.port,
                                   .timeout_ms = settings.address_timeout_ms,
                                   .data_dir = request.data_dir,
                                   .downloads = request.downloads};
  auto started = co_await tunnel::start_quick_tunnel(std::move(config));
  if (!started) {
    core::log::warn(kLogTarget, "preview tunnel failed to start",
                    {{"cwd", request.cwd}, {"port", request.port}, {"error", started.error()}});
    std::optional<json::Json> update;
    if (auto registry = request.registry.lock()) {
      auto guard = co_await registry->mutex.lock();
      if (PreviewEntry* entry = own_entry(*registry, request)) {
        update = settle(*entry, kStatusError, std::nullopt, std::move(started.error()));
      }
    }
    if (update) send_live_preview_update(*request.outbound, request.recipients, *update);
    co_return;
  }

  tunnel::CloudflaredTunnel running = std::move(*started);
  const std::string url = running.url;
  const std::uint32_t pid = running.pid.value_or(0);
  tunnel::ReadinessOutcome outcome = tunnel::ProbeNotReady{};
  auto client = tunnel::load_native_root_store();
  if (!client) {
    core::log::warn(kLogTarget, "live preview readiness probe init failed",
                    {{"cwd", request.cwd}, {"port", request.port}, {"error", client.error()}});
  } else {
    client->attempt_timeout = settings.attempt_timeout;
    outcome = co_await tunnel::wait_for_public_readiness(tunnel::strip_url_scheme(url), settings.probe,
                                                         std::move(*client));
  }

  std::optional<json::Json> update;
  bool ready = false;
  if (auto registry = request.registry.lock()) {
    auto guard = co_await registry->mutex.lock();
    PreviewEntry* entry = own_entry(*registry, request);
    if (entry) {
      const std::uint64_t elapsed = elapsed_ms(running.started_at);
      if (const auto* at = std::get_if<tunnel::ProbeReady>(&outcome)) {
        core::log::info(kLogTarget, "live preview ready (public URL verified)",
                        {{"cwd", request.cwd},
                         {"port", request.port},
                         {"pid", pid},
                         {"url", url},
                         {"ip", at->ip.to_string()},
                         {"status", at->status},
                         {"elapsed_ms", elapsed}});
        entry->tunnel = std::move(running);
        update = settle(*entry, kStatusRunning, url, std::nullopt);
        ready = true;
      } else {
        core::log::warn(kLogTarget,
                        "live preview public URL not reachable within deadline; reporting error without surfacing URL",
                        {{"cwd", request.cwd},
                         {"port", request.port},
                         {"pid", pid},
                         {"url", url},
                         {"elapsed_ms", elapsed}});
        update = settle(*entry, kStatusError, std::nullopt, std::string(kNotReachableText));
      }
    }
  }
  if (update) send_live_preview_update(*request.outbound, request.recipients, *update);
  if (ready) co_return;
  if (!update) {
    core::log::info(kLogTarget, "stopping preview tunnel: state changed during startup",
                    {{"cwd", request.cwd}, {"port", request.port}});
  }
  // The recipients have heard the outcome before the client goes.
  tunnel::stop_cloudflared_tunnel(std::move(running));
}

// Parks on the entry's signal without keeping it alive, so nothing but the
// entry owns it.
async::Task<void> wait_for_cancel(std::weak_ptr<async::Notifier> cancel) {
  std::optional<decltype(std::declval<async::Notifier&>().notified())> signalled;
  if (auto signal = cancel.lock()) {
    signalled.emplace(signal->notified());
  } else {
    co_return;
  }
  co_await std::move(*signalled);
}

}  // namespace

async::Task<void> start_preview_tunnel(PreviewStartRequest request) {
  // The branch that loses is cancelled and unwound before this returns: a
  // cancelled start drops (and so kills) the client it holds.
  auto finished = co_await (run_start(request) || wait_for_cancel(request.cancel));
  if (finished.index() == 1) {
    core::log::info(kLogTarget, "stopping preview tunnel: start cancelled",
                    {{"cwd", request.cwd}, {"port", request.port}});
  }
}

}  // namespace qv::live_preview
