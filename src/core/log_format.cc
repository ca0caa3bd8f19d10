#include "core/log_format.h"

#include <vector>

#include <fmt/format.h>

#include "core/utf8.h"

namespace qv::core::log {

namespace {

using namespace std::chrono;

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    case Level::Off: break;
  }
  return "";
}

// Appends `text` with C0 controls and DEL escaped; invalid UTF-8 becomes U+FFFD.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
  std::string clean;
  if (!is_valid_utf8(text)) {
    clean = to_utf8_lossy(text);
    text = clean;
  }
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '"':
        out += quoted ? "\\\"" : "\"";
        continue;
      case '\\':
        out += quoted ? "\\\\" : "\\";
        continue;
      default: break;
    }
    if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", u);
    } else {
      out.push_back(c);
    }
  }
}

bool needs_quotes(std::string_view s) {
  if (s.empty()) return true;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '"' || c == '=' || c == '\\') return true;
  }
  // Non-ASCII white space would also split the value visually.
  return contains_unicode_whitespace(s);
}

std::string timestamp(SysTime when) {
  auto day = floor<days>(when);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> tod{floor<microseconds>(when - day)};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), tod.subseconds().count());
}

}  // namespace

bool color_wanted(const std::optional<std::string>& no_color, bool stderr_is_terminal) {
  return stderr_is_terminal && !(no_color && !no_color->empty());
}

std::string format_value(const Value& value) {
  std::string out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          bool quoted = needs_quotes(v);
          if (quoted) out.push_back('"');
          append_escaped(out, v, quoted);
          if (quoted) out.push_back('"');
        } else {
          out = fmt::format("{}", v);
        }
      },
      value.get());
  return out;
}

std::string format_line(SysTime when, Level level, std::string_view target, std::string_view message, FieldList fields,
                        bool color, const Span* span) {
  std::string line;
  line.reserve(96 + message.size());
  if (color) line += kDim;
  line += timestamp(when);
  if (color) line += kReset;
  line += ' ';
  if (color) line += level_color(level);
  line += fmt::format("{:>5}", level_name(level));
  if (color) line += kReset;
  line += ' ';
  if (span != nullptr) {
    std::vector<std::string_view> names;
    for (const Span* s = span; s != nullptr; s = s->parent) names.push_back(s->name);
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      append_escaped(line, *it, false);
      line += ':';
    }
    line += ' ';
  }
  if (color) line += kDim;
  append_escaped(line, target, false);
  line += ':';
  if (color) line += kReset;
  if (!message.empty()) {
    line += ' ';
    append_escaped(line, message, false);
  }
  for (const Field& f : fields) {
    line += ' ';
    append_escaped(line, f.key, false);
    line += '=';
    line += format_value(f.value);
  }
  return line;
}

}  // namespace qv::core::log
