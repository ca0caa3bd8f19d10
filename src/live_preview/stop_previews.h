// Tearing down previews: a folder's once it has no live session left, and
// every one when the daemon stops.
#pragma once

#include <string>

#include "async/asio.h"
#include "live_preview/preview_registry.h"

namespace qv::live_preview {

// Removes every entry whose key starts with the folder's prefix (the exact
// folder text, no normalisation), stopping each tunnel (INFO "stopping
// preview tunnel: no live sessions for cwd") and cancelling each start under
// way. Tells no client: the caller's session is already gone.
async::Task<void> stop_previews_for_cwd(PreviewRegistry& registry, const std::string& cwd);

// The daemon's orderly stop: removes every entry, cancelling its start and
// ending its tunnel (INFO "stopping preview tunnel: daemon stopping"), and
// returns once those clients are reaped, so none outlives the daemon.
async::Task<void> stop_all_previews(PreviewRegistry& registry);

// Stops the entry's tunnel client (without waiting for it), leaving the
// entry without one. False when it held none.
bool stop_entry_tunnel(PreviewEntry& entry);

}  // namespace qv::live_preview
