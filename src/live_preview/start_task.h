// The task that carries one claimed preview start to its end: tunnel client
// started, public address confirmed from outside, and only then "running"
// with the address; or "error" with the reason. No unverified address ever
// reaches a client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/asio.h"
#include "async/notifier.h"
#include "live_preview/preview_registry.h"
#include "live_preview/preview_update.h"
#include "outbound/relay_outbound.h"

namespace qv::live_preview {

inline constexpr std::string_view kNotReachableText = "public preview URL did not become reachable within 60s";

struct PreviewStartRequest {
  std::vector<std::string> args;
  // The folder as in the registry key; for log events.
  std::string cwd;
  std::string key;
  std::uint16_t port = 0;
  // The claim this task settles, and the signal that cancels it (owned by
  // the claimed entry).
  std::uint64_t claim = 0;
  std::weak_ptr<async::Notifier> cancel;
  // Told the outcome; fixed when the task is spawned.
  std::vector<PreviewRecipient> recipients;
  // The first recipient's session, for the tunnel's log lines.
  std::optional<std::string> session_id;
  // Not kept alive by the task: once the registry goes (the daemon
  // stopping), its entries cancel their starts.
  std::weak_ptr<PreviewRegistry> registry;
  PreviewStartSettings settings;
  std::optional<std::filesystem::path> data_dir;
  std::shared_ptr<const download::Cancel> downloads;
  std::shared_ptr<outbound::RelayOutbound> outbound;
};

// Runs the start until its claim is settled, or until the claim is
// cancelled: then the tunnel client it started is killed at once and
// nothing is written or sent.
async::Task<void> start_preview_tunnel(PreviewStartRequest request);

}  // namespace qv::live_preview
