#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/log_level.h"

namespace qv::core::log {

// Which events pass, from text such as "info,quillvane::relay=debug":
// comma-separated directives, each a level (the default for every target), a
// "target=level" pair, or a bare target (everything from it). The directive
// with the longest target that matches wins; a target matches itself and its
// children at "::" boundaries ("quillvane" covers "quillvane::relay" but not
// "quillvane_api::server"). Targets that no directive covers are off unless a
// default level is given.
class LogFilter {
 public:
  struct Directive {
    std::string target;  // empty for the default level
    Level level;
  };

  // Empty text gives a filter that lets nothing through.
  static std::expected<LogFilter, std::string> parse(std::string_view text);

  bool enabled(Level level, std::string_view target) const;

  // Whether some directive is about events this program writes: a default
  // level (even "off"), or a target that is one of `roots`, lies under one,
  // or covers one.
  bool names_any(std::span<const std::string_view> roots) const;

  // The most verbose level any directive allows: a cheap first check.
  Level max_level() const { return max_level_; }

 private:
  std::vector<Directive> directives_;  // longest target first
  Level max_level_ = Level::Off;
};

// The program's own log targets all lie under these.
inline constexpr std::string_view kProgramTargetRoots[] = {"quillvane", "quillvane_api"};

struct FilterChoice {
  LogFilter filter;
  std::optional<std::string> warning;  // without "warning: "
};

// The filter for QUILLVANE_LOG's value (none: unset, default "info"). A value
// that does not parse, or whose directives name none of the program's targets
// (a bare word such as "verbose" reads as a target), would hide every event:
// "info" is used instead, with a warning naming the value.
FilterChoice choose_log_filter(std::optional<std::string_view> value);

}  // namespace qv::core::log
