// What `status` prints, from gathered facts.
#include <gtest/gtest.h>

#include "cli/daemon_commands.h"

namespace qv::cli {
namespace {

using protocol::wire_event::Status;

TEST(StatusText, UptimeTexts) {
  struct Case {
    std::uint64_t secs;
    const char* text;
  };
  for (auto c : {Case{0, "0s"}, Case{59, "59s"}, Case{60, "1m"}, Case{3599, "59m"}, Case{3600, "1h 0m"},
                 Case{7322, "2h 2m"}, Case{360000, "100h 0m"}}) {
    EXPECT_EQ(uptime_text(c.secs), c.text) << c.secs;
  }
}

StatusFacts running(std::optional<bool> relay_connected, std::optional<std::string> host, std::uint64_t phones) {
  StatusFacts facts;
  facts.daemon = Status{.version = "0.1.144", .mode = relay_connected ? "relay" : "local", .pid = 4321,
                        .uptime_secs = 7322, .relay_connected = relay_connected, .relay_host = std::move(host),
                        .paired_phones = {phones}};
  facts.effective_relay_url = "wss://r.example/ws/daemon";
  facts.relay_url_is_default = false;
  facts.config_source = "file:/h/.quillvane/config.json";
  facts.autostart = service::ServiceState{"systemd user service", false};
  return facts;
}

TEST(StatusText, SummaryOfARunningDaemon) {
  EXPECT_EQ(status_summary(running(true, "relay.example", 2)),
            "QuillVane v0.1.144\n"
            "  Daemon     running (pid 4321, relay mode, up 2h 2m)\n"
            "  Relay      connected (relay.example)\n"
            "  Phones     2 paired\n"
            "  Autostart  systemd user service (disabled)\n");
  EXPECT_NE(status_summary(running(true, std::nullopt, 1)).find("  Relay      connected\n"), std::string::npos);
  // A lost relay says so even with a host.
  EXPECT_NE(status_summary(running(false, "relay.example", 1)).find("  Relay      disconnected (retrying)\n"),
            std::string::npos);
  EXPECT_EQ(status_summary(running(std::nullopt, std::nullopt, 0)),
            "QuillVane v0.1.144\n"
            "  Daemon     running (pid 4321, local mode, up 2h 2m)\n"
            "  Phones     none paired\n"
            "  Autostart  systemd user service (disabled)\n"
            "\n"
            "No phone paired yet — run `quillvane pair` to connect your phone.\n");
}

TEST(StatusText, SummaryWithoutADaemon) {
  StatusFacts facts;
  facts.store_phones = 3;
  facts.effective_relay_url = "wss://relay.quillvane.dev/ws/daemon";
  facts.config_source = "defaults";
  EXPECT_EQ(status_summary(facts),
            "QuillVane v0.1.144\n"
            "  Daemon     not running\n"
            "  Relay      wss://relay.quillvane.dev/ws/daemon (default)\n"
            "  Phones     3 paired\n"
            "  Autostart  not installed\n"
            "\n"
            "Start it with `quillvane start` (or just `quillvane`).\n");
}

TEST(StatusText, ReportKeysInOrder) {
  EXPECT_EQ(status_report(running(false, "relay.example", 2)).dump(),
            R"({"running":true,"version":"0.1.144","pid":4321,"mode":"relay","uptime_secs":7322,)"
            R"("relay_connected":false,"relay_host":"relay.example","paired_phones":2,)"
            R"("effective_relay_url":"wss://r.example/ws/daemon","relay_url_is_default":false,)"
            R"j("config_source":"file:/h/.quillvane/config.json","autostart":"systemd user service (disabled)"})j");
  StatusFacts none;
  none.store_phones = 1;
  none.effective_relay_url = "u";
  none.config_source = "defaults";
  EXPECT_EQ(status_report(none).dump(),
            R"({"running":false,"version":"0.1.144","paired_phones":1,"effective_relay_url":"u",)"
            R"("relay_url_is_default":true,"config_source":"defaults"})");
}

}  // namespace
}  // namespace qv::cli
