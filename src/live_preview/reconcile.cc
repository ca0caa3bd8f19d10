#include "live_preview/reconcile.h"

#include <boost/asio/this_coro.hpp>

#include "async/runtime.h"
#include "core/log.h"
#include "core/time.h"
#include "live_preview/live_preview_json.h"
#include "live_preview/log_target.h"
#include "live_preview/start_task.h"
#include "live_preview/stop_previews.h"
#include "live_preview/tunnel_exit.h"
#include "live_preview/tunnel_protocol.h"
#include "tunnel/exit_text.h"

namespace qv::live_preview {
namespace {

std::int64_t now_ms() { return static_cast<std::int64_t>(core::now_unix_millis()); }

// The disabled request, under the lock: what the recipients are told.
json::Json disable(PreviewRegistry& locked, const std::string& cwd, const std::string& key, std::uint16_t port) {
  auto node = locked.entries.extract(key);
  if (!node) return stopped_live_preview_json(port);
  // Dropped at the end of this scope, cancelling a start still under way.
  PreviewEntry entry = std::move(node.mapped());
  if (entry.tunnel) {
    core::log::info(kLogTarget, "stopping preview tunnel: disabled", {{"cwd", cwd}, {"port", port}});
    stop_entry_tunnel(entry);
  }
  entry.status = std::string(kStatusStopped);
  entry.url.reset();
  entry.error.reset();
  entry.updated_at = now_ms();
  return live_preview_entry_to_json(entry);
}

// An enabled request for `port` ends the folder's previews of other ports.
void remove_other_ports(PreviewRegistry& locked, const std::string& cwd, const std::string& key,
                        std::uint16_t port) {
  for (const std::string& other : preview_keys_with_prefix(locked.entries, preview_key_prefix(cwd), key)) {
    PreviewEntry entry = std::move(locked.entries.extract(other).mapped());
    if (entry.tunnel) {
      core::log::info(kLogTarget, "stopping preview tunnel: port changed",
                      {{"cwd", cwd}, {"old_port", entry.port}, {"new_port", port}});
      stop_entry_tunnel(entry);
    }
  }
}

// An active entry whose client has exited no longer counts as active; one
// whose client cannot be asked still does.
bool is_live(PreviewEntry& entry) {
  if (!is_active_status(entry.status)) return false;
  auto polled = poll_tunnel_exit(entry);
  if (!polled) {
    core::log::warn(kLogTarget, "live preview try_wait failed", {{"error", polled.error().message()}});
    return true;
  }
  if (*polled) {
    core::log::debug(kLogTarget, "live preview child exited, runtime refreshed",
                     {{"status", tunnel::exit_status_text(**polled)}});
    entry.tunnel.reset();
    return false;
  }
  return true;
}

}  // namespace

std::optional<PreviewClaim> claim_preview_slot(PreviewRegistry& locked, const std::string& key, std::uint16_t port) {
  auto it = locked.entries.find(key);
  if (it != locked.entries.end() && is_active_status(it->second.status)) return std::nullopt;
  PreviewClaim claim{++locked.last_claim, std::make_shared<async::Notifier>()};
  PreviewEntry entry;
  entry.status = std::string(kStatusStarting);
  entry.updated_at = now_ms();
  entry.port = port;
  entry.claim = claim.id;
  entry.start = StartCancel(claim.cancel);
  locked.entries.insert_or_assign(key, std::move(entry));
  return claim;
}

async::Task<void> reconcile_live_preview(std::shared_ptr<PreviewRegistry> registry,
                                         std::shared_ptr<outbound::RelayOutbound> outbound, std::string cwd,
                                         bool enabled, std::uint16_t port, std::string tunnel_protocol,
                                         std::vector<PreviewRecipient> recipients) {
  const std::string key = preview_key(cwd, port);
  json::Json update;
  std::optional<PreviewClaim> claim;
  {
    auto guard = co_await registry->mutex.lock();
    if (!enabled) {
      update = disable(*registry, cwd, key, port);
    } else {
      remove_other_ports(*registry, cwd, key, port);
      auto it = registry->entries.find(key);
      if (it != registry->entries.end() && is_live(it->second)) {
        update = live_preview_entry_to_json(it->second);
      } else {
        if (it != registry->entries.end()) {
          stop_entry_tunnel(it->second);
          registry->entries.erase(it);
        }
        claim = claim_preview_slot(*registry, key, port);
        update = live_preview_entry_to_json(registry->entries.at(key));
      }
    }
  }
  send_live_preview_update(*outbound, recipients, update);
  if (!claim) co_return;

  core::log::info(kLogTarget, "starting preview tunnel",
                  {{"cwd", cwd}, {"port", port}, {"origin", preview_origin(port)}});
  PreviewStartRequest request{.args = preview_tunnel_args(tunnel_protocol, port),
                              .cwd = cwd,
                              .key = key,
                              .port = port,
                              .claim = claim->id,
                              .cancel = claim->cancel,
                              .recipients = recipients,
                              .session_id = recipients.empty() ? std::nullopt
                                                               : std::optional<std::string>(recipients.front().session_id),
                              .registry = registry,
                              .settings = registry->start_settings,
                              .data_dir = registry->data_dir,
                              .downloads = registry->downloads,
                              .outbound = std::move(outbound)};
  const auto executor = co_await boost::asio::this_coro::executor;
  async::spawn(executor, start_preview_tunnel(std::move(request)));
}

}  // namespace qv::live_preview
