#include "live_preview/stop_previews.h"

#include <vector>

namespace qv::live_preview {

async::Task<void> stop_previews_for_cwd(PreviewRegistry& registry, const std::string& cwd) {
  auto guard = co_await registry.mutex.lock();
  // Keys first, removals after: the map is never changed while walked.
  const std::vector<std::string> keys = preview_keys_with_prefix(registry.entries, preview_key_prefix(cwd));
  for (const std::string& key : keys) {
    // An entry holding a tunnel is logged ("stopping preview tunnel: no live
    // sessions for cwd", cwd and port) and its tunnel stopped before it goes;
    // entries hold no tunnel yet, and one without a tunnel goes silently.
    registry.entries.erase(key);
  }
}

}  // namespace qv::live_preview
