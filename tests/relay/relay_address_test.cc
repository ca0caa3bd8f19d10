#include "relay/relay_address.h"

#include <gtest/gtest.h>

#include "relay/tunables.h"
#include "support/scoped_env.h"

namespace qv::relay {
namespace {

struct UrlCase {
  std::string relay_url;
  std::optional<std::string> token;
  std::string expected;
};

TEST(BuildRelayUrl, RewritesTheQueryAsTheTableSays) {
  const std::vector<UrlCase> cases = {
      {"ws://127.0.0.1:9000/ws/daemon", std::nullopt, "ws://127.0.0.1:9000/ws/daemon?daemon_id=qv-1"},
      {"ws://127.0.0.1:9000/ws/daemon?a=1&daemon_id=old&b=2", std::nullopt,
       "ws://127.0.0.1:9000/ws/daemon?a=1&b=2&daemon_id=qv-1"},
      // A token pair goes even without a configured token; a configured one is
      // placed after the kept pairs and before daemon_id.
      {"ws://h/ws/daemon?token=old&x=1", std::nullopt, "ws://h/ws/daemon?x=1&daemon_id=qv-1"},
      {"ws://h/ws/daemon?token=old&x=1", "T", "ws://h/ws/daemon?x=1&token=T&daemon_id=qv-1"},
      {"ws://h/ws/daemon?token=a&token=b", "new", "ws://h/ws/daemon?token=new&daemon_id=qv-1"},
      {"ws://h/ws/daemon", "", "ws://h/ws/daemon?daemon_id=qv-1"},
      // Kept pairs are written back in the writer's form; empty pieces go.
      {"ws://h/p?a%20b=c", std::nullopt, "ws://h/p?a+b=c&daemon_id=qv-1"},
      {"ws://h/p?x=%7e", std::nullopt, "ws://h/p?x=%7E&daemon_id=qv-1"},
      {"ws://h/p?flag", std::nullopt, "ws://h/p?flag=&daemon_id=qv-1"},
      {"ws://h/p?a=1&&b=2", std::nullopt, "ws://h/p?a=1&b=2&daemon_id=qv-1"},
      // Names are compared after decoding, case-sensitively.
      {"ws://h/p?Token=1&DAEMON_ID=2", std::nullopt, "ws://h/p?Token=1&DAEMON_ID=2&daemon_id=qv-1"},
      {"ws://h/p?tok%65n=secret&z=1", std::nullopt, "ws://h/p?z=1&daemon_id=qv-1"},
      {"ws://h/p?a=1#frag", "t k", "ws://h/p?a=1&token=t+k&daemon_id=qv-1#frag"},
      // The parser's own normal form: lower-case scheme and host, default port dropped.
      {"WSS://Relay.Example:443/ws/daemon", std::nullopt, "wss://relay.example/ws/daemon?daemon_id=qv-1"},
      {"ws://[0:0::1]:80/ws", std::nullopt, "ws://[::1]/ws?daemon_id=qv-1"},
      {"ws://0x7f.1:9000/a/./b/../c", std::nullopt, "ws://127.0.0.1:9000/a/c?daemon_id=qv-1"},
      {"ws://user:pw@h:81", std::nullopt, "ws://user:pw@h:81/?daemon_id=qv-1"},
      {"foo://opaque.Host/x?token=s", std::nullopt, "foo://opaque.Host/x?daemon_id=qv-1"},
  };
  for (const auto& c : cases) {
    auto url = build_relay_url(c.relay_url, c.token, "qv-1");
    ASSERT_TRUE(url) << c.relay_url << ": " << url.error().message();
    EXPECT_EQ(url->serialize(), c.expected) << c.relay_url;
  }
}

TEST(BuildRelayUrl, RefusesWhatDoesNotParseWithoutRepeatingIt) {
  for (std::string bad : std::vector<std::string>{"", "not a url", "/ws/daemon?token=s3cret", "ws://", "ws://h:99999/x?token=s3cret",
                          "ws://h:12a/?token=s3cret", "ws://[::1/x?token=s3cret", "wss://bad host/?token=s3cret",
                          "ws://1.2.3.256/?token=s3cret", "ws://r\xc3\xa9lay/?token=s3cret"}) {
    auto url = build_relay_url(bad, "s3cret", "qv-1");
    ASSERT_FALSE(url) << bad;
    const std::string text = url.error().message();
    EXPECT_TRUE(text.starts_with("relay_url is not a valid URL: ")) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
}

TEST(RelayHttpOrigin, FollowsTheTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wss://127.0.0.1:443/ws/daemon?x=1", "https://127.0.0.1"},
      {"ws://127.0.0.1:9000/ws/daemon", "http://127.0.0.1:9000"},
      {"ws://[::1]:80/ws", "http://[::1]"},
      {"wss://Relay.Example:8443/ws/daemon#f", "https://relay.example:8443"},
      {"https://h.example/x", "https://h.example"},
      {"foo://opaque:77/x", "foo://opaque:77"},
      {"not a url", "not a url"},
      {"mailto:someone", "mailto:someone"},
  };
  for (const auto& [input, origin] : cases) EXPECT_EQ(relay_http_origin(input), origin) << input;
}

TEST(EnvPositiveSecs, AcceptsOnlyPlainPositiveDecimals) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"", std::nullopt},      {"0", std::nullopt},       {" 5", std::nullopt}, {"5 ", std::nullopt},
      {"-5", std::nullopt},    {"5s", std::nullopt},      {"abc", std::nullopt}, {"+7", 7},
      {"++7", std::nullopt},   {"12", 12},                {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    test_support::ScopedEnv env(kPingSecsVar, text);
    EXPECT_EQ(env_positive_secs(kPingSecsVar), expected) << "'" << text << "'";
  }
  test_support::ScopedEnv unset(kPingSecsVar, nullptr);
  EXPECT_EQ(env_positive_secs(kPingSecsVar), std::nullopt);
}

TEST(Keepalive, IdleLimitIsAtLeastTwiceThePingPeriod) {
  using std::chrono::seconds;
  const auto defaults = keepalive_from(std::nullopt, std::nullopt);
  EXPECT_EQ(defaults.ping_period, seconds(10));
  EXPECT_EQ(defaults.idle_limit, seconds(30));
  EXPECT_EQ(keepalive_from(20, std::nullopt).idle_limit, seconds(40));
  EXPECT_EQ(keepalive_from(10, 5).idle_limit, seconds(20));
  EXPECT_EQ(keepalive_from(1, 60).idle_limit, seconds(60));
  // Periods no clock can hold are capped, and twice the cap still fits.
  const auto huge = keepalive_from(std::numeric_limits<std::uint64_t>::max(), std::nullopt);
  EXPECT_GT(huge.ping_period, seconds(1'000'000'000'000));
  EXPECT_EQ(huge.idle_limit, 2 * huge.ping_period);
}

}  // namespace
}  // namespace qv::relay
