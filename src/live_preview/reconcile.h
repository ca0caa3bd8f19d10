// Bringing one folder's preview in line with an enabled or disabled request.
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

// A claimed start: its id and the signal that cancels its task.
struct PreviewClaim {
  std::uint64_t id = 0;
  std::shared_ptr<async::Notifier> cancel;
};

// Under the registry lock: none, changing nothing, when the key's entry is
// "starting" or "running"; otherwise a fresh "starting" entry with a new
// claim id replaces whatever the key held (a start it was running is
// cancelled).
std::optional<PreviewClaim> claim_preview_slot(PreviewRegistry& locked, const std::string& key, std::uint16_t port);

// Disabled: the key's entry goes (its tunnel stopped, its start cancelled)
// and every recipient hears the port as stopped. Enabled: the folder's other
// ports go first; a live "starting" or "running" entry is reported as it is;
// anything else (nothing, "stopped", "error", a client that has exited) is
// claimed afresh, reported "starting", and a start task is spawned on the
// caller's executor. Exactly one live_preview_update per recipient, sent
// after the lock is released.
async::Task<void> reconcile_live_preview(std::shared_ptr<PreviewRegistry> registry,
                                         std::shared_ptr<outbound::RelayOutbound> outbound, std::string cwd,
                                         bool enabled, std::uint16_t port, std::string tunnel_protocol,
                                         std::vector<PreviewRecipient> recipients);

}  // namespace qv::live_preview
