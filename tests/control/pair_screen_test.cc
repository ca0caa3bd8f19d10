// The pieces of the pairing screen: reason sentences, the countdown, the
// card and its JSON line, and the QR drawing, read back by a QR decoder.
#include <gtest/gtest.h>

#include "control/console.h"
#include "control/pair_card.h"
#include "control/qr_text.h"
#include "core/base64.h"
#include "core/link_pages.h"
#include "core/time.h"
#include "qr_decode.h"
#include "support/temp_dir.h"

namespace qv::control::testing {
namespace {

TEST(PairScreen, ReasonSentences) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ttl", "the code expired"},
      {"attempts", "too many wrong attempts"},
      {"rejected", "the request was declined"},
      {"code_alloc", "the daemon couldn't allocate a code"},
      {"bad_request", "the daemon rejected the request"},
      {"e2ee_identity", "the daemon's E2EE identity file is unusable — see the daemon log"},
      {"daemon_offline", "the machine went offline"},
      {"e2ee_unavailable", "this daemon has no usable config directory for E2EE"},
      {"relay_unreachable", "the daemon can't reach the relay"},
      {"relay_mode_daemon", "this daemon runs in relay mode — run `quillvane pair` without --local"},
      {"e2ee_rotate_failed", "the daemon could not write a new E2EE identity"},
      {"unauthorized", "unauthorized"},
      {"too_many_attempts", "too many attempts"},
      {"TTL", "TTL"},
      {"", ""},
  };
  for (const auto& [reason, text] : cases) EXPECT_EQ(pairing_error_text(reason), text) << reason;
}

TEST(PairScreen, ExpiryCountdown) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year(2030) / 1 / 1));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2030-01-01T00:01:59.500Z", "Expires in 1:59"},
      {"2030-01-01T00:00:05Z", "Expires in 0:05"},
      {"2030-01-01T00:00:00.999Z", "Expired"},  // less than a whole second left
      {"2030-01-01T02:00:00+01:00", "Expires in 60:00"},
      {"2030-01-01T00:00:00Z", "Expired"},
      {"2029-12-31T23:00:00Z", "Expired"},
      {"in ~2 min", "Expires soon"},
      {"", "Expires soon"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(expiry_text(text, now), want) << text;
  EXPECT_EQ(waiting_text("soon"), "  Expires soon\n\n  Waiting for your phone…");
  EXPECT_EQ(countdown_refresh("soon"), "\x1b[2A\r\x1b[0J  Expires soon\n\n  Waiting for your phone…");
}

std::string link_payload(const std::string& link) {
  const std::string prefix = std::string(core::kPairingPageUrl) + "?p=";
  EXPECT_TRUE(link.starts_with(prefix)) << link;
  return core::to_string(*core::base64url_decode(link.substr(prefix.size())));
}

TEST(PairScreen, TheCardOfASameNetworkPairing) {
  const std::string lan = "ws://192.168.1.7:7780";
  const std::string card = print_pairing_card("042917", lan, "https://relay.example");
  const auto link = pairing_link("042917", lan, "https://relay.example");
  ASSERT_TRUE(link);
  EXPECT_EQ(link_payload(*link), R"({"v":1,"mode":"local","code":"042917","localUrl":"ws://192.168.1.7:7780"})");
  const auto qr = render_qr_text(*link);
  ASSERT_TRUE(qr);
  EXPECT_EQ(card, "\n  QuillVane pairing · Same Wi-Fi\n\n  Scan this QR with QuillVane:\n\n" + *qr +
                      "\n\n  Manual pairing:\n    Code: 042 917\n    Address: " + lan + "\n    Link: " + *link + "\n");
  EXPECT_EQ(pending_json_line("042917", lan, std::nullopt, "2030-01-01T00:02:00Z"),
            R"({"link":")" + *link + R"(","code":"042917","mode":"local","localUrl":")" + lan +
                R"(","expiresAt":"2030-01-01T00:02:00Z"})");
}

TEST(PairScreen, TheCardOfARelayPairingAndOfOneWithoutAnAddress) {
  const std::string relay = "http://127.0.0.1:9000";
  const std::string card = print_pairing_card("123456", std::nullopt, relay);
  EXPECT_TRUE(card.starts_with("\n  QuillVane pairing · Relay\n\n  Scan this QR with QuillVane:\n\n")) << card;
  EXPECT_NE(card.find("\n    Code: 123 456\n    Relay: " + relay + "\n    Link: "), std::string::npos) << card;
  EXPECT_EQ(link_payload(*pairing_link("123456", std::nullopt, relay)),
            R"({"v":1,"mode":"relay","code":"123456","relayUrl":"http://127.0.0.1:9000"})");

  EXPECT_EQ(print_pairing_card("123456", std::nullopt, std::nullopt),
            "\n  QuillVane pairing\n\n  Manual pairing:\n    Code: 123 456\n");
  EXPECT_EQ(pending_json_line("123456", std::nullopt, std::nullopt, "t"),
            R"({"link":"","code":"123456","mode":"unknown","route":"","expiresAt":"t"})");
  // A code the payload check refuses: no QR and no link, the code as it is.
  EXPECT_EQ(print_pairing_card("ABC-12", std::nullopt, relay),
            "\n  QuillVane pairing · Relay\n\n  Manual pairing:\n    Code: ABC-12\n    Relay: " + relay + "\n");
  EXPECT_EQ(pending_json_line("ABC-12", std::nullopt, relay, "t"),
            R"({"link":"","code":"ABC-12","mode":"relay","relayUrl":"http://127.0.0.1:9000","expiresAt":"t"})");
}

TEST(PairScreen, TheQrDrawingReadsBack) {
  test_support::TempDir dir;
  for (const std::string& text :
       {std::string("https://quillvane.app/auth?p=eyJ2IjoxLCJtb2RlIjoicmVsYXkiLCJjb2RlIjoiMDQyOTE3In0"),
        std::string("HELLO 123"), std::string("é ✓ mixed Text 0123456789")}) {
    auto art = render_qr_text(text);
    ASSERT_TRUE(art) << text;
    // Two module rows a line; the quiet zone's light top row is ink.
    const std::size_t lines = std::count(art->begin(), art->end(), '\n') + 1;
    const std::string first = art->substr(0, art->find('\n'));
    EXPECT_EQ(first, [&] {
      std::string full;
      for (std::size_t i = 0; i < lines * 2 - 1; ++i) full += "█";
      return full;
    }());
    EXPECT_FALSE(art->ends_with('\n'));
    EXPECT_EQ(decode_qr_text(*art, dir.path()), text);
  }
  EXPECT_EQ(render_qr_text(std::string(8000, 'x')), std::nullopt);  // too long for any version
}

}  // namespace
}  // namespace qv::control::testing
