// The acp probe's report and the two shared records it is assembled from,
// with the report's two printed forms.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/protocol.h"

namespace qv::acp {

struct AcpProbeReport {
  std::string agent_command;
  bool initialized = false;
  bool session_created = false;
  std::string response_text;
  std::string thought_text;
  uint64_t other_updates = 0;
  uint64_t permission_requests = 0;
  bool load_session = false;
  bool resume = false;
  std::vector<Json> available_modes;
  std::vector<Json> config_options;
  std::optional<std::string> stop_reason;
  std::optional<std::string> error;
};

// Filled by the two agent-facing callbacks.
struct ProbeCollected {
  std::mutex mutex;
  std::string response_text;
  std::string thought_text;
  uint64_t other_updates = 0;
  uint64_t permission_requests = 0;
};

// Filled by the protocol drive.
struct ProbeProgress {
  std::mutex mutex;
  std::vector<Json> available_modes;
  std::vector<Json> config_options;
  std::optional<std::string> stop_reason;
  std::optional<std::string> error;
  bool initialized = false;
  bool session_created = false;
  bool load_session = false;
  bool resume = false;
};

// The thirteen keys, in the field order.
Json report_to_json(const AcpProbeReport& report);
// The lines of the text form, each ending in a newline; probe_only leaves out
// the session and prompt lines.
std::string report_to_text(const AcpProbeReport& report, bool probe_only);
// None, or Some("...") with the text escaped onto one line.
std::string debug_optional_text(const std::optional<std::string>& text);
// 0 when the agent initialized and nothing failed, else 1.
int report_exit_status(const AcpProbeReport& report);

// The option a permission request is answered with: approve mode takes the
// first option, reject mode the first reject option; none means cancelled.
PermissionOutcome choose_probe_permission(const std::vector<PermissionOption>& options, bool reject_permissions);

// Adds one session/update notification to the collected texts and counts.
void collect_probe_update(ProbeCollected& collected, const SessionNotification& notification);

}  // namespace qv::acp
