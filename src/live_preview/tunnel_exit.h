// Noticing that a preview's tunnel client has ended by itself.
#pragma once

#include <optional>

#include "live_preview/preview_entry.h"
#include "proc/exit_status.h"

namespace qv::live_preview {

// The exit of the entry's tunnel client when it has ended (collecting it),
// without waiting; none while it runs or when the entry holds no tunnel.
inline std::optional<proc::ExitStatus> ended_tunnel(PreviewEntry& entry) {
  if (!entry.tunnel) return std::nullopt;
  return entry.tunnel->child.try_wait();
}

}  // namespace qv::live_preview
