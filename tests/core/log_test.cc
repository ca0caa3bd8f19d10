#include "core/log.h"

#include <cstdlib>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/log_capture.h"
#include "core/log_format.h"
#include "support/scoped_env.h"

namespace qv::core::log {
namespace {

using namespace std::chrono;

SysTime when() { return sys_days{year{2026} / 12 / 13} + hours{14} + microseconds{123456}; }

TEST(LogFormat, LineLayout) {
  std::string id = "qv-abc";
  EXPECT_EQ(format_line(when(), Level::Info, "quillvane::relay", "relay connected",
                        {{"daemon_id", id}, {"attempt", 2}, {"ok", true}}, false),
            "2026-12-13T14:00:00.123456Z  INFO quillvane::relay: relay connected daemon_id=qv-abc attempt=2 ok=true");
  EXPECT_EQ(format_line(when(), Level::Error, "quillvane", "boom", {}, false),
            "2026-12-13T14:00:00.123456Z ERROR quillvane: boom");
}

TEST(LogFormat, ValuesAreQuotedAndEscapedWhenNeeded) {
  struct Case {
    Value value;
    std::string_view text;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"line\nforged", "\"line\\nforged\""},
      {"bell\x07", "\"bell\\u{7}\""},
      {"nb\xc2\xa0sp", "\"nb\xc2\xa0sp\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "bad\xef\xbf\xbd"},
      {std::int64_t{-5}, "-5"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {false, "false"},
      {1.5, "1.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_value(c.value), c.text);
  // A message can never end the line early either.
  EXPECT_EQ(format_line(when(), Level::Warn, "t", "a\nb", {}, false), "2026-12-13T14:00:00.123456Z  WARN t: a\\nb");
}

TEST(LogFormat, ColourWrapsLevel) {
  std::string line = format_line(when(), Level::Warn, "t", "m", {}, true);
  EXPECT_NE(line.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << line;
}

TEST(LogFormat, SpansPrefixTheTarget) {
  Span op{"get_agents"};
  Span step{"get_agents_validation", &op};
  EXPECT_EQ(format_line(when(), Level::Error, "quillvane_api::server", "", {{"error", "bad"}}, false, &step),
            "2026-12-13T14:00:00.123456Z ERROR get_agents:get_agents_validation: quillvane_api::server: error=bad");
  LogCapture capture("info");
  event(op, Level::Info, "quillvane_api::server", "handled");
  EXPECT_TRUE(capture.contains(" INFO get_agents: quillvane_api::server: handled"));
}

TEST(LogFormat, ColourRule) {
  EXPECT_TRUE(color_wanted(std::nullopt, true));
  EXPECT_TRUE(color_wanted(std::string(""), true));
  EXPECT_FALSE(color_wanted(std::string("1"), true));
  EXPECT_FALSE(color_wanted(std::nullopt, false));
}

TEST(Log, CaptureSeesOnlyEnabledEvents) {
  LogCapture capture("info,quillvane::relay=debug");
  info("quillvane", "loaded persisted routing identity", {{"daemon_id", "qv-1"}});
  debug("quillvane", "hidden");
  debug("quillvane::relay", "shown", {{"attempt", 3u}});
  trace("quillvane::relay", "hidden too");
  // A temporary string lives for the whole call.
  warn("quillvane", "write failed", {{"error", std::string("disk") + " full"}});
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[2].ends_with("WARN quillvane: write failed error=\"disk full\"")) << lines[2];
  EXPECT_TRUE(lines[0].ends_with("  INFO quillvane: loaded persisted routing identity daemon_id=qv-1")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" DEBUG quillvane::relay: shown attempt=3")) << lines[1];
  EXPECT_TRUE(enabled(Level::Debug, "quillvane::relay"));
  EXPECT_FALSE(enabled(Level::Debug, "quillvane"));
}

TEST(Log, FieldsBuiltAtRunTime) {
  LogCapture capture("info");
  std::vector<Field> fields{{"session_id", "s1"}};
  std::optional<std::string> error = "agent exited";
  if (error) fields.push_back({"error", *error});
  event(Level::Warn, "quillvane::session", "session ended", fields);
  EXPECT_TRUE(capture.contains("WARN quillvane::session: session ended session_id=s1 error=\"agent exited\""))
      << capture.lines().at(0);
}

TEST(Log, CaptureRestoresPreviousOutput) {
  {
    LogCapture outer("error");
    {
      LogCapture inner("trace");
      trace("x", "inner");
      EXPECT_TRUE(inner.contains("inner"));
    }
    warn("x", "dropped");
    error("x", "kept");
    EXPECT_FALSE(outer.contains("dropped"));
    EXPECT_TRUE(outer.contains("ERROR x: kept"));
    EXPECT_FALSE(outer.contains("inner"));
  }
}

TEST(Log, ConcurrentWritersProduceWholeLines) {
  LogCapture capture("info");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) info("quillvane::test", "tick", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& l : lines) EXPECT_NE(l.find("INFO quillvane::test: tick thread="), std::string::npos) << l;
}

TEST(Log, InitLoggingFallsBackToInfoOnBadFilter) {
  test_support::ScopedEnv filter("QUILLVANE_LOG", "quillvane=loud");
  init_logging();
  EXPECT_TRUE(enabled(Level::Info, "anything"));
  EXPECT_FALSE(enabled(Level::Debug, "anything"));
  filter.set("warn,quillvane::relay=trace");
  init_logging();
  EXPECT_FALSE(enabled(Level::Info, "anything"));
  EXPECT_TRUE(enabled(Level::Trace, "quillvane::relay"));
  filter.set(nullptr);
  init_logging();
  EXPECT_TRUE(enabled(Level::Info, "quillvane"));
  EXPECT_FALSE(enabled(Level::Debug, "quillvane"));
}

}  // namespace
}  // namespace qv::core::log
