// What the registry knows of one live preview: a project folder's local port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "live_preview/start_cancel.h"
#include "tunnel/quick_tunnel.h"

namespace qv::live_preview {

// Statuses are plain texts on the wire and are compared byte for byte; only
// "starting" and "running" count as active.
inline constexpr std::string_view kStatusStarting = "starting";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusStopped = "stopped";
inline constexpr std::string_view kStatusError = "error";

struct PreviewEntry {
  std::string status;
  // The public HTTPS address, while "running".
  std::optional<std::string> url;
  // Why the preview is not running, with "error".
  std::optional<std::string> error;
  // Milliseconds since the Unix epoch of the entry's last change.
  std::int64_t updated_at = 0;
  // Always the port of the entry's registry key.
  std::uint16_t port = 0;
  // The client publishing the port, from the moment a start succeeds until
  // its process ends or the preview stops. Dropping it kills the client.
  std::optional<tunnel::CloudflaredTunnel> tunnel;
  // Which claim made the entry: a start task settles only its own claim.
  std::uint64_t claim = 0;
  // Cancels the claim's start task when the entry goes while it runs.
  StartCancel start;
};

inline bool is_active_status(std::string_view status) {
  return status == kStatusStarting || status == kStatusRunning;
}

}  // namespace qv::live_preview
