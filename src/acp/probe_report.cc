#include "acp/probe_report.h"

#include "core/quoted.h"

namespace qv::acp {
namespace {

const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

Json report_to_json(const AcpProbeReport& r) {
  auto optional = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  return Json{{"agent_command", r.agent_command},
              {"initialized", r.initialized},
              {"session_created", r.session_created},
              {"response_text", r.response_text},
              {"thought_text", r.thought_text},
              {"other_updates", r.other_updates},
              {"permission_requests", r.permission_requests},
              {"load_session", r.load_session},
              {"resume", r.resume},
              {"available_modes", Json(r.available_modes)},
              {"config_options", Json(r.config_options)},
              {"stop_reason", optional(r.stop_reason)},
              {"error", optional(r.error)}};
}

std::string debug_optional_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + core::debug_quoted(*text) + ")";
}

std::string report_to_text(const AcpProbeReport& r, bool probe_only) {
  std::string out;
  auto line = [&out](std::string_view a, std::string_view b) {
    out.append(a);
    out.append(b);
    out.push_back('\n');
  };
  line("agent_command: ", r.agent_command);
  line("initialized: ", bool_text(r.initialized));
  out += "capabilities: load_session=" + std::string(bool_text(r.load_session)) +
         " resume=" + bool_text(r.resume) + "\n";
  if (!probe_only) {
    line("session_created: ", bool_text(r.session_created));
    line("available_modes: ", std::to_string(r.available_modes.size()));
    line("config_options: ", std::to_string(r.config_options.size()));
    line("response_text: ", r.response_text);
    if (!r.thought_text.empty()) line("thought_text: ", r.thought_text);
    line("other_updates: ", std::to_string(r.other_updates));
    line("permission_requests: ", std::to_string(r.permission_requests));
    line("stop_reason: ", debug_optional_text(r.stop_reason));
  }
  line("error: ", debug_optional_text(r.error));
  return out;
}

int report_exit_status(const AcpProbeReport& report) {
  return report.initialized && !report.error ? 0 : 1;
}

PermissionOutcome choose_probe_permission(const std::vector<PermissionOption>& options, bool reject_permissions) {
  for (const PermissionOption& option : options) {
    if (!reject_permissions || is_reject(option.kind)) return PermissionOutcome{option.option_id};
  }
  return PermissionOutcome{};
}

void collect_probe_update(ProbeCollected& collected, const SessionNotification& n) {
  const bool message = n.kind == "agent_message_chunk";
  const bool thought = n.kind == "agent_thought_chunk";
  std::lock_guard lock(collected.mutex);
  if (!message && !thought) {
    ++collected.other_updates;
    return;
  }
  auto content = n.update.find("content");
  if (content == n.update.end()) return;
  auto text = text_of_content_block(*content);
  if (!text) return;
  (message ? collected.response_text : collected.thought_text) += *text;
}

}  // namespace qv::acp
