// `quillvane pair`, run as the built program against a scripted daemon: what
// it prints to standard output and standard error, and its exit code.
#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/link_pages.h"
#include "core/time.h"
#include "fake_daemon.h"
#include "json/reader.h"
#include "proc/capture.h"
#include "qr_decode.h"
#include "support/temp_dir.h"

namespace qv::control::testing {
namespace {

namespace fs = std::filesystem;

const std::string kRelayPending =
    R"({"event":"pending","code":"042917","expires_at":"2030-01-01T00:00:00Z","relay_origin":"http://127.0.0.1:9000"})";
const std::string kLanPending =
    R"({"event":"pending","code":"123456","expires_at":"bad","lan_addr":"ws://10.0.0.9:7780"})";

class PairCommand : public ::testing::Test {
 protected:
  fs::path home() const { return home_.path(); }
  fs::path metadata_path() const { return home() / ".quillvane" / "local_ipc.json"; }

  proc::Command command(std::vector<std::string> args) const {
    proc::Command cmd;
    cmd.argv = {QV_QUILLVANE_BIN, "pair"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.env = proc::Environment::current();
    cmd.env->set("HOME", home().string());
    cmd.env->unset("USERPROFILE");
    return cmd;
  }

  proc::CaptureResult run(std::vector<std::string> args = {}) {
    auto result = proc::run_capture(command(std::move(args)), {}, std::chrono::minutes(1));
    EXPECT_TRUE(result) << result.error().message();
    return result ? std::move(*result) : proc::CaptureResult{};
  }

  // On a console: `script` gives the program a terminal and copies what it
  // draws to its own output.
  proc::CaptureResult run_on_console(std::vector<std::string> args = {}) {
    proc::Command inner = command(std::move(args));
    std::string line;
    for (const std::string& word : inner.argv) line += "'" + word + "' ";
    proc::Command cmd;
    cmd.argv = {"script", "-q", "-e", "-c", line, "/dev/null"};
    cmd.env = inner.env;
    auto result = proc::run_capture(std::move(cmd), {}, std::chrono::minutes(1));
    EXPECT_TRUE(result) << result.error().message();
    return result ? std::move(*result) : proc::CaptureResult{};
  }

  static std::string unreachable(const fs::path& metadata, std::string_view label) {
    return "Couldn't reach the QuillVane daemon — it isn't running, or its local IPC metadata at " + metadata.string() +
           " is stale.\nStart the daemon first, then run `" + std::string(label) + "` again.\n";
  }

 private:
  test_support::TempDir home_;
};

TEST_F(PairCommand, WithoutADaemonItSaysWhereItLooked) {
  for (bool local : {false, true}) {
    auto r = run(local ? std::vector<std::string>{"--local"} : std::vector<std::string>{});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, unreachable(metadata_path(), local ? "quillvane pair --local" : "quillvane pair"));
  }
  {
    FakeDaemon gone(metadata_path(), {});  // leaves a file naming a closed port
  }
  auto stale = run();
  EXPECT_EQ(stale.status.code, 1);
  EXPECT_EQ(stale.err, unreachable(metadata_path(), "quillvane pair"));
}

TEST_F(PairCommand, ARelayCardToAFileWithoutControlSequences) {
  // A code already past its expiry, so the waiting text is fixed.
  const std::string past_pending =
      R"({"event":"pending","code":"042917","expires_at":"2020-01-01T00:00:00Z","relay_origin":"http://127.0.0.1:9000"})";
  FakeDaemon daemon(metadata_path(), {send_line(past_pending), pause_for(1500ms), send_line("garbage"),
                                      send_line(R"({"event":"status","version":"1","mode":"relay","pid":1,)"
                                                R"("uptime_secs":1,"paired_phones":0})"),
                                      send_line(R"({"event":"expired","reason":"ttl"})")});
  auto r = run();
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(daemon.received(),
            (std::vector<std::string>{R"({"t":"auth","token":")" + daemon.token() + "\"}",
                                      R"({"cmd":"pair","local":false})"}));
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  ASSERT_TRUE(r.out.starts_with("\n  QuillVane pairing · Relay\n\n  Scan this QR with QuillVane:\n\n")) << r.out;
  const std::string link_label = "    Link: ";
  const auto link_at = r.out.find(link_label);
  ASSERT_NE(link_at, std::string::npos);
  const std::string link = r.out.substr(link_at + link_label.size(), r.out.find('\n', link_at) - link_at - link_label.size());
  EXPECT_NE(r.out.find("\n  Manual pairing:\n    Code: 042 917\n    Relay: http://127.0.0.1:9000\n    Link: " + link +
                       "\n\n  Expired\n\n  Waiting for your phone…\n  ✗ Pairing code expired. Run `quillvane pair` "
                       "again.\n\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("again.\n\n"));

  // The QR code holds the link.
  const std::string header = "Scan this QR with QuillVane:\n\n";
  const auto qr_begin = r.out.find(header) + header.size();
  const std::string art = r.out.substr(qr_begin, r.out.find("\n\n  Manual pairing:") - qr_begin);
  test_support::TempDir dir;
  EXPECT_EQ(decode_qr_text(art, dir.path()), link);
}

TEST_F(PairCommand, JsonLinesForARelayPairing) {
  FakeDaemon daemon(metadata_path(), {send_line(kRelayPending), send_line("{\"event\":\"accepted\",\"device_name\":"
                                                                          "\"Pixel\",\"machine_name\":\"box\"}")});
  auto r = run({"--json"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  const auto lines_end = r.out.find('\n');
  auto pending = json::parse(r.out.substr(0, lines_end));
  ASSERT_TRUE(pending) << r.out;
  std::vector<std::string> keys;
  for (const auto& [key, value] : pending->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"link", "code", "mode", "relayUrl", "expiresAt"}));
  EXPECT_EQ((*pending)["mode"], "relay");
  EXPECT_EQ((*pending)["relayUrl"], "http://127.0.0.1:9000");
  EXPECT_EQ((*pending)["expiresAt"], "2030-01-01T00:00:00Z");
  const std::string link = (*pending)["link"];
  const std::string prefix = std::string(core::kPairingPageUrl) + "?p=";
  ASSERT_TRUE(link.starts_with(prefix));
  EXPECT_EQ(core::to_string(*core::base64url_decode(link.substr(prefix.size()))),
            R"({"v":1,"mode":"relay","code":"042917","relayUrl":"http://127.0.0.1:9000"})");
  EXPECT_EQ(r.out.substr(lines_end + 1), "{\"event\":\"accepted\"}\n");
}

TEST_F(PairCommand, OutcomesAndFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<Step> script;
    int code;
    std::string out_tail;  // the end of standard output
    std::string err;
  };
  const std::vector<Case> cases = {
      {"relay mode refuses --local", {"--local"},
       {send_line(R"({"event":"error","reason":"relay_mode_daemon"})")}, 1, "",
       "pairing failed: this daemon runs in relay mode — run `quillvane pair` without --local\n"},
      {"unreachable relay, JSON", {"--json"},
       {send_line(R"({"event":"error","reason":"relay_unreachable"})")}, 1,
       "{\"event\":\"error\",\"reason\":\"relay_unreachable\"}\n", "pairing failed: the daemon can't reach the relay\n"},
      {"unauthorized", {}, {send_line(R"({"event":"error","reason":"unauthorized"})")}, 1, "",
       "pairing failed: unauthorized\n"},
      {"ended for another reason", {},
       {send_line(kLanPending), send_line(R"({"event":"expired","reason":"attempts"})")}, 0,
       "  Expires soon\n\n  Waiting for your phone…\n  ✗ Pairing ended (too many wrong attempts). Run `quillvane pair` "
       "again.\n\n",
       ""},
      {"expired, JSON", {"--json"}, {send_line(R"({"event":"expired","reason":"some_reason"})")}, 0,
       "{\"event\":\"expired\",\"reason\":\"some_reason\"}\n", ""},
      {"accepted to a file", {},
       {send_line(kLanPending), send_line(R"({"event":"accepted","device_name":"Pixel","machine_name":"box"})")}, 0,
       "  Waiting for your phone…\n  ✓ Connected: Pixel · box\n\n", ""},
      {"the daemon closes after pending", {}, {send_line(kLanPending)}, 0, "  Waiting for your phone…", ""},
      {"the daemon closes at once", {"--json"}, {}, 0, "", ""},
      {"a reset is an end too", {}, {send_line(kLanPending), reset()}, 0, "  Waiting for your phone…", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon(metadata_path(), c.script);
    auto r = run(c.args);
    EXPECT_EQ(r.status.code, c.code);
    EXPECT_TRUE(r.out.ends_with(c.out_tail)) << r.out;
    EXPECT_EQ(r.out.find("pairing failed"), std::string::npos);  // failures go to standard error only
    EXPECT_EQ(r.err, c.err);
    const bool local = !c.args.empty() && c.args[0] == "--local";
    EXPECT_EQ(daemon.received().at(1), local ? R"({"cmd":"pair","local":true})" : R"({"cmd":"pair","local":false})");
  }
}

TEST_F(PairCommand, ASameNetworkCard) {
  FakeDaemon daemon(metadata_path(), {send_line(kLanPending)});
  auto r = run();
  EXPECT_EQ(r.status.code, 0);
  EXPECT_TRUE(r.out.starts_with("\n  QuillVane pairing · Same Wi-Fi\n\n  Scan this QR with QuillVane:\n\n")) << r.out;
  EXPECT_NE(r.out.find("    Code: 123 456\n    Address: ws://10.0.0.9:7780\n    Link: https://"), std::string::npos);
}

TEST_F(PairCommand, OnAConsoleTheCountdownTicks) {
  const auto in = [](int seconds) {
    return core::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
                                std::chrono::seconds(seconds));
  };
  FakeDaemon daemon(metadata_path(),
                    {send_line(R"({"event":"pending","code":"042917","expires_at":")" + in(90) +
                               R"(","relay_origin":"http://127.0.0.1:9000"})"),
                     pause_for(3500ms),
                     send_line(R"({"event":"accepted","device_name":"Pixel","machine_name":"box"})")});
  auto r = run_on_console();
  EXPECT_EQ(r.status.code, 0) << r.out;
  const std::string redraw = "\x1b[2A\r\x1b[0J  Expires in 1:";
  std::size_t redraws = 0;
  for (auto at = r.out.find(redraw); at != std::string::npos; at = r.out.find(redraw, at + 1)) ++redraws;
  EXPECT_GE(redraws, 2u) << r.out;  // about one a second while the daemon is silent
  // The terminal turns "\n" into "\r\n".
  EXPECT_NE(r.out.find("Waiting for your phone…\r\n\r\n  ✓ Connected: Pixel · box\r\n\r\n  Next: run `quillvane e2ee` to "
                       "end-to-end encrypt this pairing.\r\n\r\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace qv::control::testing
