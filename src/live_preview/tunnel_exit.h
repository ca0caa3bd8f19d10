// Noticing that a preview's tunnel client has ended by itself.
#pragma once

#include <expected>
#include <optional>
#include <system_error>

#include "live_preview/preview_entry.h"
#include "proc/exit_status.h"

namespace qv::live_preview {

// The exit of the entry's tunnel client when it has ended (collecting it),
// without waiting; none while it runs or when the entry holds no tunnel. The
// system's error when the question fails (the client was reaped elsewhere):
// the client's state is then unknown, and the entry is left as it is.
inline std::expected<std::optional<proc::ExitStatus>, std::error_code> poll_tunnel_exit(PreviewEntry& entry) {
  if (!entry.tunnel) return std::nullopt;
  return entry.tunnel->child.poll_exit();
}

}  // namespace qv::live_preview
