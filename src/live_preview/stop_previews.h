// Tearing down a folder's previews once it has no live session left.
#pragma once

#include <string>

#include "async/asio.h"
#include "live_preview/preview_registry.h"

namespace qv::live_preview {

// Removes every entry whose key starts with the folder's prefix (the exact
// folder text, no normalisation) and stops the tunnel of each. Tells no
// client and reports nothing: the caller's session is already gone.
async::Task<void> stop_previews_for_cwd(PreviewRegistry& registry, const std::string& cwd);

}  // namespace qv::live_preview
