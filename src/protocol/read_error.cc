#include "protocol/read_error.h"

#include <string_view>

namespace qv::protocol {

namespace {

// The found value of "invalid type: {found}, expected ..." with its input
// removed; returns the length consumed from `s`, 0 when it is not one.
size_t redact_found(std::string_view s, std::string& out) {
  struct Quoted {
    std::string_view prefix;
    std::string_view replacement;
    char close;
  };
  static constexpr Quoted kinds[] = {
      {"string \"", "a string", '"'},
      {"integer `", "an integer", '`'},
      {"floating point `", "a floating point number", '`'},
  };
  for (const auto& k : kinds) {
    if (!s.starts_with(k.prefix)) continue;
    // Quoted strings escape their quote and backslash, so the first
    // unescaped quote closes them; numbers hold no backquote.
    size_t i = k.prefix.size();
    while (i < s.size()) {
      if (s[i] == '\\' && k.close == '"') {
        i += 2;
        continue;
      }
      if (s[i] == k.close) break;
      ++i;
    }
    if (i >= s.size()) return 0;
    out += k.replacement;
    return i + 1;
  }
  return 0;
}

}  // namespace

std::string loggable_error_text(const json::ReadError& e) {
  std::string_view m = e.message;
  std::string out;
  static constexpr std::string_view kUnknown = "unknown variant `";
  static constexpr std::string_view kTypePrefixes[] = {"invalid type: ", "invalid value: "};
  if (m.starts_with(kUnknown)) {
    // The name comes from the input and may hold a backquote; the list of
    // expected names never holds "`, expected ".
    size_t end = m.rfind("`, expected ");
    out = "unknown variant";
    if (end != std::string_view::npos && end >= kUnknown.size()) out += m.substr(end + 1);
  } else {
    bool done = false;
    for (std::string_view p : kTypePrefixes) {
      if (!m.starts_with(p)) continue;
      out = p;
      size_t used = redact_found(m.substr(p.size()), out);
      out += m.substr(p.size() + used);
      done = true;
      break;
    }
    if (!done) out = m;
  }
  if (e.has_position()) {
    out += " at line " + std::to_string(e.position.line) + " column " + std::to_string(e.position.column);
  }
  return out;
}

}  // namespace qv::protocol
