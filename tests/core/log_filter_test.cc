#include "core/log_filter.h"

#include <gtest/gtest.h>

namespace qv::core::log {
namespace {

TEST(LogFilter, LongestMatchingTargetWins) {
  auto filter = LogFilter::parse("info, quillvane=warn,quillvane::relay=debug").value();
  struct Case {
    Level level;
    std::string_view target;
    bool enabled;
  };
  const Case cases[] = {
      {Level::Info, "other", true},
      {Level::Debug, "other", false},
      {Level::Info, "quillvane", false},
      {Level::Warn, "quillvane", true},
      {Level::Info, "quillvane::session", false},
      {Level::Debug, "quillvane::relay", true},
      {Level::Trace, "quillvane::relay", false},
      {Level::Debug, "quillvane::relay::link", true},
      // Prefixes only match at "::" boundaries.
      {Level::Info, "quillvane_api::server", true},
      {Level::Info, "quillvane::relayx", false},
      {Level::Off, "other", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter.enabled(c.level, c.target), c.enabled) << level_name(c.level) << " " << c.target;
  }
  EXPECT_EQ(filter.max_level(), Level::Debug);
}

TEST(LogFilter, DirectiveForms) {
  // Without a default level, uncovered targets are off.
  auto only = LogFilter::parse("quillvane::relay=DEBUG").value();
  EXPECT_FALSE(only.enabled(Level::Error, "quillvane"));
  EXPECT_TRUE(only.enabled(Level::Debug, "quillvane::relay"));

  // A bare target lets everything from it through.
  auto bare = LogFilter::parse("warn,agent_stderr").value();
  EXPECT_TRUE(bare.enabled(Level::Trace, "agent_stderr"));
  EXPECT_FALSE(bare.enabled(Level::Info, "quillvane"));

  // The later of two directives for one target counts; empty items are skipped.
  auto later = LogFilter::parse("debug,,off,").value();
  EXPECT_FALSE(later.enabled(Level::Error, "quillvane"));

  auto empty = LogFilter::parse("").value();
  EXPECT_FALSE(empty.enabled(Level::Error, "quillvane"));
  EXPECT_EQ(empty.max_level(), Level::Off);
}

TEST(LogFilter, RejectsMalformedDirectives) {
  for (std::string_view bad : {"verbose=", "=debug", "quillvane=loud", "quill vane=info", "a[span]=info",
                               "quillvane=info=debug", "d\xc3\xa9""bug"}) {
    EXPECT_FALSE(LogFilter::parse(bad)) << bad;
  }
}

TEST(LogFilter, ChoiceFromTheEnvironment) {
  struct Case {
    std::optional<std::string_view> value;
    bool warned;
    // What the chosen filter does with an INFO and a DEBUG event of the relay link.
    bool relay_info, relay_debug;
  };
  const Case cases[] = {
      {std::nullopt, false, true, false},
      {"debug", false, true, true},
      {"warn,quillvane::relay=debug", false, true, true},
      {"warn", false, false, false},
      {"quillvane_api=debug", false, false, false},
      {"quillvane::relay", false, true, true},
      // Targets match at "::" boundaries only.
      {"quill=debug", true, true, false},
      {"quillvane::relay::link=debug", false, false, false},
      // Deliberate silence is kept.
      {"off", false, false, false},
      {"quillvane=off", false, false, false},
      // Selecting none of the program's events: the default, with a warning.
      {"verbose", true, true, false},
      {"agent=debug,other", true, true, false},
      {"", true, true, false},
      // Not a filter at all.
      {"verbose=", true, true, false},
      {"quillvane=loud", true, true, false},
  };
  for (const Case& c : cases) {
    const std::string shown(c.value.value_or("<unset>"));
    FilterChoice chosen = choose_log_filter(c.value);
    EXPECT_EQ(chosen.warning.has_value(), c.warned) << shown;
    EXPECT_EQ(chosen.filter.enabled(Level::Info, "quillvane::relay"), c.relay_info) << shown;
    EXPECT_EQ(chosen.filter.enabled(Level::Debug, "quillvane::relay"), c.relay_debug) << shown;
    if (chosen.warning) {
      EXPECT_TRUE(chosen.warning->starts_with("QUILLVANE_LOG=\"" + std::string(*c.value) + "\" selects no log events; "
                                              "using \"info\""))
          << *chosen.warning;
    }
  }
}

}  // namespace
}  // namespace qv::core::log
