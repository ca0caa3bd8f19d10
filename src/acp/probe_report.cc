#include "acp/probe_report.h"

#include <cstdio>

namespace qv::acp {
namespace {

const char* bool_text(bool b) { return b ? "true" : "false"; }

// Decodes one UTF-8 sequence at text[i]; a broken byte reads as itself.
char32_t next_code_point(std::string_view text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (len == 1 || i + len > text.size()) {
    ++i;
    return c;
  }
  char32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return c;
    }
    cp = cp << 6 | (byte(i + k) & 0x3F);
  }
  i += len;
  return cp;
}

// Characters that would break the line or hide: controls and the invisible
// format and separator characters.
bool is_hidden(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xD800 && cp <= 0xDFFF);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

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
  std::string out = "Some(\"";
  const std::string& s = *text;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (is_hidden(cp)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          append_utf8(out, cp);
        }
    }
  }
  out += "\")";
  return out;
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
