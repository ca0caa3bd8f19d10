#include "tunnel/tunnel_output.h"

#include <gtest/gtest.h>

#include "core/log_capture.h"
#include "core/quoted.h"
#include "core/utf8.h"
#include "tunnel/exit_text.h"
#include "tunnel/quick_tunnel.h"
#include "tunnel/stderr_tail.h"

namespace qv::tunnel {
namespace {

TEST(WithNoAutoupdate, AddedRightAfterTunnelOnlyWhenMissing) {
  using Args = std::vector<std::string>;
  const std::pair<Args, Args> cases[] = {
      {{"tunnel", "--url", "http://x"}, {"tunnel", "--no-autoupdate", "--url", "http://x"}},
      {{"tunnel"}, {"tunnel", "--no-autoupdate"}},
      {{"tunnel", "--url", "x", "--no-autoupdate"}, {"tunnel", "--url", "x", "--no-autoupdate"}},
      {{"--no-autoupdate", "tunnel"}, {"--no-autoupdate", "tunnel"}},
      {{}, {}},
      {{"Tunnel", "--url", "x"}, {"Tunnel", "--url", "x"}},
      {{"access", "tunnel"}, {"access", "tunnel"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(with_no_autoupdate(in), out);
}

TEST(FindTunnelAddress, LeftmostQuickTunnelHostButNeverTheApiHost) {
  auto pattern = compile_address_pattern();
  ASSERT_TRUE(pattern->ok());
  struct Case {
    const char* line;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"INF |  https://quiet-river-1234.trycloudflare.com   |", "https://quiet-river-1234.trycloudflare.com"},
      {"https://a.trycloudflare.com https://b.trycloudflare.com", "https://a.trycloudflare.com"},
      {"see https://api.trycloudflare.com for details", std::nullopt},
      // The api host counts as the line's match, so the later one is not looked at.
      {"https://api.trycloudflare.com https://b.trycloudflare.com", std::nullopt},
      {"https://apis.trycloudflare.com", "https://apis.trycloudflare.com"},
      {"https://UPPER.trycloudflare.com", std::nullopt},
      {"https://x.trycloudflare.comx", std::nullopt},
      {"https://x.trycloudflare.com/path", "https://x.trycloudflare.com"},
      {"https://x.trycloudflareXcom", std::nullopt},
      {"http://x.trycloudflare.com", std::nullopt},
      // One label only: a deeper name is no quick-tunnel address.
      {"https://a.b.trycloudflare.com", std::nullopt},
      {"no address here", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_tunnel_address(c.line, *pattern), c.address) << c.line;
}

TEST(StderrTail, KeepsWholeLinesAndCutsToTheLast4096BytesOnACharacterBoundary) {
  StderrTail tail;
  tail.append_line("first");
  tail.append_line("");
  EXPECT_EQ(tail.text(), "first\n\n");

  // "é" is two bytes: lines of varying length make some cuts fall inside one.
  StderrTail long_tail;
  std::string all;
  std::size_t cuts = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string text = std::to_string(i) + std::string(30, 'a') + "é" + std::string(i % 3, 'b');
    const std::size_t before = long_tail.text().size();
    long_tail.append_line(text);
    all += text + "\n";
    const std::string kept = long_tail.text();
    ASSERT_LE(kept.size(), StderrTail::kLimit);
    ASSERT_TRUE(all.ends_with(kept));
    if (kept.size() < before) {
      ++cuts;
      EXPECT_LE(kept.size(), StderrTail::kKeep);
      EXPECT_GE(kept.size(), StderrTail::kKeep - 3);
      EXPECT_TRUE(core::is_valid_utf8(kept));
    }
  }
  EXPECT_GE(cuts, 2u);
}

struct StartupLines : ::testing::Test {
  OutputReaderContext context() {
    OutputReaderContext c;
    c.stream = "stderr";
    c.session_id = "s1";
    c.port = 5173;
    c.pid = 42;
    c.started_at = std::chrono::steady_clock::now();
    c.startup_lines = std::make_shared<std::atomic<std::uint64_t>>(0);
    return c;
  }
  core::log::LogCapture logs{"info"};
};

TEST_F(StartupLines, OnlyMarkedLinesAreLogged) {
  OutputReaderContext c = context();
  for (const char* marked : {"x Registered tunnel connection y", "Initial protocol quic", "Settings: map", "precheck",
                             "2024 WRN z", "ERR boom", "it failed", "an error", "retry soon", "fallback to http2"}) {
    log_cloudflared_startup_line(marked, c);
  }
  for (const char* plain : {"INF hello", "Error upper case", "RETRY", "Failed"}) log_cloudflared_startup_line(plain, c);
  EXPECT_EQ(c.startup_lines->load(), 10u);
  ASSERT_EQ(logs.lines().size(), 10u);
  EXPECT_TRUE(logs.contains("cloudflared startup line"));
  EXPECT_TRUE(logs.contains("session_id=s1"));
  EXPECT_TRUE(logs.contains("port=5173"));
  EXPECT_TRUE(logs.contains("pid=42"));
  EXPECT_TRUE(logs.contains("stream=stderr"));
}

TEST_F(StartupLines, AtMostAHundredAndOnlyInTheFirstMinute) {
  OutputReaderContext c = context();
  for (int i = 0; i < 150; ++i) log_cloudflared_startup_line("ERR again", c);
  EXPECT_EQ(logs.lines().size(), 100u);

  logs.clear();
  OutputReaderContext late = context();
  late.started_at = std::chrono::steady_clock::now() - std::chrono::seconds(60);
  log_cloudflared_startup_line("ERR late", late);
  EXPECT_TRUE(logs.lines().empty());
  late.started_at = std::chrono::steady_clock::now() - std::chrono::milliseconds(59900);
  log_cloudflared_startup_line("ERR just in time", late);
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST_F(StartupLines, WithoutSessionOrPortTheFieldsSayDashAndMinusOne) {
  OutputReaderContext c = context();
  c.session_id.reset();
  c.port.reset();
  log_cloudflared_startup_line("ERR x", c);
  EXPECT_TRUE(logs.contains("session_id=-"));
  EXPECT_TRUE(logs.contains("port=-1"));
}

TEST(ExitStatusText, CodesAndSignals) {
  EXPECT_EQ(exit_status_text({.code = 0}), "exit code: 0");
  EXPECT_EQ(exit_status_text({.code = 1}), "exit code: 1");
  EXPECT_EQ(exit_status_text({.code = -1, .signal = 9}), "signal: 9");
  EXPECT_EQ(exit_status_text({.code = static_cast<int>(0xC0000005u)}), "exit code: 0xc0000005");
  EXPECT_EQ(exit_code_text({.code = 22}), "22");
  EXPECT_EQ(exit_code_text({.code = -1, .signal = 15}), "signal: 15");
}

TEST(DebugQuoted, EscapesWhatCouldHideOrBreakTheText) {
  EXPECT_EQ(core::debug_quoted(""), "\"\"");
  EXPECT_EQ(core::debug_quoted("HTTP/1.1"), "\"HTTP/1.1\"");
  EXPECT_EQ(core::debug_quoted(std::string("a\"b\\c\t\r\n") + '\0' + "\x1b" + "é\u2028"),
            "\"a\\\"b\\\\c\\t\\r\\n\\0\\u{1b}é\\u{2028}\"");
  EXPECT_EQ(core::debug_quoted("\xff"), "\"\xEF\xBF\xBD\"");
  EXPECT_EQ(core::debug_quoted_list({"tunnel", "--url", "a b"}), R"(["tunnel", "--url", "a b"])");
  EXPECT_EQ(core::debug_quoted_list({}), "[]");
}

}  // namespace
}  // namespace qv::tunnel
