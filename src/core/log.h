#pragma once

#include <atomic>
#include <string_view>

#include "core/log_field.h"
#include "core/log_level.h"

// Structured log events: a level, a target (the module path, such as
// "quillvane::relay"), a fixed message and key=value fields, one line each on
// standard error. Messages are fixed texts; variable parts go in fields, and
// payloads, credentials and keys never go in either.
//
//   log::info("quillvane::relay", "relay connected", {{"daemon_id", id}, {"attempt", n}});
namespace qv::core::log {

namespace detail {
// The most verbose level any directive of the installed filter allows.
extern std::atomic<Level> g_max_level;
bool target_enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, FieldList fields,
           const Span* span = nullptr);
}  // namespace detail

// Nothing is written until init_logging (or a LogCapture) installs an output.
inline bool enabled(Level level, std::string_view target) {
  return level <= detail::g_max_level.load(std::memory_order_relaxed) && level != Level::Off &&
         detail::target_enabled(level, target);
}

inline void event(Level level, std::string_view target, std::string_view message, FieldList fields) {
  if (enabled(level, target)) detail::write(level, target, message, fields);
}
inline void event(Level level, std::string_view target, std::string_view message, Fields fields = {}) {
  if (enabled(level, target)) detail::write(level, target, message, FieldList(fields.begin(), fields.size()));
}

// The same inside a span: log::event(span, Level::Error, "quillvane_api::server", "", {{"error", text}}).
inline void event(const Span& span, Level level, std::string_view target, std::string_view message, FieldList fields) {
  if (enabled(level, target)) detail::write(level, target, message, fields, &span);
}
inline void event(const Span& span, Level level, std::string_view target, std::string_view message,
                  Fields fields = {}) {
  if (enabled(level, target)) detail::write(level, target, message, FieldList(fields.begin(), fields.size()), &span);
}

inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Trace, target, message, fields);
}

// Installs standard error as the output. The filter comes from QUILLVANE_LOG
// (default "info"; an unset or non-UTF-8 value gives "info", and so does one
// that would hide every event, after a warning on standard error), and
// colour is used when standard error is a terminal and NO_COLOR is not set to
// a non-empty value. Reads the environment once per call.
void init_logging();

}  // namespace qv::core::log
