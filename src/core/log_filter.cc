#include "core/log_filter.h"

#include <algorithm>

#include "core/ascii.h"
#include "core/quoted.h"

namespace qv::core::log {

namespace {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::ranges::all_of(target, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
  });
}

bool covers(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (!target.starts_with(directive_target)) return false;
  return target.size() == directive_target.size() || target.substr(directive_target.size()).starts_with("::");
}

}  // namespace

std::expected<LogFilter, std::string> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view item = trim_ascii(text.substr(0, comma));
    if (!item.empty()) {
      Directive d;
      if (std::size_t eq = item.find('='); eq != std::string_view::npos) {
        std::string_view target = trim_ascii(item.substr(0, eq));
        auto level = parse_level(trim_ascii(item.substr(eq + 1)));
        if (!valid_target(target)) return std::unexpected("invalid log target in directive \"" + std::string(item) + "\"");
        if (!level) return std::unexpected("invalid log level in directive \"" + std::string(item) + "\"");
        d = {std::string(target), *level};
      } else if (auto level = parse_level(item)) {
        d = {"", *level};
      } else if (valid_target(item)) {
        d = {std::string(item), Level::Trace};
      } else {
        return std::unexpected("invalid log directive \"" + std::string(item) + "\"");
      }
      // A later directive for the same target replaces the earlier one.
      std::erase_if(filter.directives_, [&](const Directive& e) { return e.target == d.target; });
      filter.directives_.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  std::ranges::stable_sort(filter.directives_, std::greater<>(), [](const Directive& d) { return d.target.size(); });
  for (const Directive& d : filter.directives_) filter.max_level_ = std::max(filter.max_level_, d.level);
  return filter;
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  if (level == Level::Off) return false;
  for (const Directive& d : directives_) {
    if (covers(d.target, target)) return level <= d.level;
  }
  return false;
}

bool LogFilter::names_any(std::span<const std::string_view> roots) const {
  return std::ranges::any_of(directives_, [&](const Directive& d) {
    return std::ranges::any_of(roots, [&](std::string_view root) { return covers(d.target, root) || covers(root, d.target); });
  });
}

FilterChoice choose_log_filter(std::optional<std::string_view> value) {
  FilterChoice choice{*LogFilter::parse("info"), std::nullopt};
  if (!value) return choice;
  auto parsed = LogFilter::parse(*value);
  if (parsed && parsed->names_any(kProgramTargetRoots)) {
    choice.filter = std::move(*parsed);
  } else {
    choice.warning = "QUILLVANE_LOG=" + debug_quoted(*value) +
                     " selects no log events; using \"info\" (give a level such as \"debug\", or "
                     "target=level such as \"info,quillvane::relay=debug\")";
  }
  return choice;
}

}  // namespace qv::core::log
