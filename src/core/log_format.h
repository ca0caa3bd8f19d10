#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/log_field.h"
#include "core/log_level.h"
#include "core/time.h"

namespace qv::core::log {

// One event as one line, without the line break:
//   2026-12-13T14:00:00.123456Z  INFO quillvane::relay: relay connected daemon_id=qv-1 attempt=2
// and inside spans:
//   2026-12-13T14:00:00.123456Z ERROR get_agents:validate: quillvane_api::server: error=...
// Control characters in the message and in field values are escaped, so an
// event can never span or forge lines; a string value that is empty or holds
// a space, quote, "=", backslash or escape is written quoted.
std::string format_line(SysTime when, Level level, std::string_view target, std::string_view message, FieldList fields,
                        bool color, const Span* span = nullptr);
inline std::string format_line(SysTime when, Level level, std::string_view target, std::string_view message,
                               Fields fields, bool color, const Span* span = nullptr) {
  return format_line(when, level, target, message, FieldList(fields.begin(), fields.size()), color, span);
}

// Colour is used only on a terminal, and never when NO_COLOR holds a
// non-empty value (an empty one leaves colour on).
bool color_wanted(const std::optional<std::string>& no_color, bool stderr_is_terminal);

// The field-value rendering used above.
std::string format_value(const Value& value);

}  // namespace qv::core::log
