#include "tunnel/readiness_probe.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/log_capture.h"
#include "tunnel/probe_fixture.h"

namespace qv::tunnel {
namespace {

using boost::asio::ip::make_address;
using testing::HttpsTestServer;
using testing::kHost;

TEST(StripUrlScheme, HostOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://quiet-river-1234.trycloudflare.com", "quiet-river-1234.trycloudflare.com"},
      {"https://Quiet-River.TryCloudflare.com/", "quiet-river.trycloudflare.com"},
      {"https://user:pw@host.example:8443/path?q=1#f", "host.example"},
      {"http://[::1]:8080/x", "[::1]"},
      {"https://https://x.example/", "https"},
      {"host.example/", "host.example"},
      {"https://", ""},
      {"https://http://", "http"},
      {"plain", "plain"},
      {"host.example:80/path//", "host.example:80/path"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_url_scheme(in), out) << in;
}

// DNS answers scripted per cycle; the HTTPS side is a loopback server.
struct ReadinessTest : ::testing::Test, testing::TrustedTestRoot {
  ReadinessTest() {
    config.resolvers = {make_address("192.0.2.1"), make_address("192.0.2.2"), make_address("198.51.100.1"),
                        make_address("198.51.100.2")};
    config.initial_delay = std::chrono::milliseconds(0);
    config.retry_pause = std::chrono::milliseconds(1);
    config.deadline = std::chrono::milliseconds(0);
    config.dns = [this](const std::string& host, const IpAddress& resolver) -> async::Task<PublicDnsAnswer> {
      const std::scoped_lock lock(mutex);
      asked.push_back(host + "@" + resolver.to_string());
      co_return answer(asked.size(), resolver);
    };
  }

  ReadinessOutcome run(std::string host = kHost) {
    auto client = load_native_root_store();
    EXPECT_TRUE(client) << client.error();
    client->attempt_timeout = std::chrono::milliseconds(5000);
    return rt.block_on(wait_for_public_readiness(std::move(host), config, *client));
  }

  // The n-th query (from 1) asked of a resolver.
  std::function<PublicDnsAnswer(std::size_t, const IpAddress&)> answer;
  std::mutex mutex;
  std::vector<std::string> asked;
  ReadinessProbeConfig config;
  core::log::LogCapture logs{"debug"};
  async::Runtime rt{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
};

std::vector<IpAddress> addresses(std::initializer_list<const char*> texts) {
  std::vector<IpAddress> out;
  for (const char* t : texts) out.push_back(make_address(t));
  return out;
}

std::size_t count(const std::vector<std::string>& lines, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.find(needle) != std::string::npos;
  return n;
}

TEST_F(ReadinessTest, ResolvedAtTheFirstResolverInTheThirdCycle) {
  HttpsTestServer server(pki, {});
  config.https_port = server.port();
  config.deadline = std::chrono::seconds(600);
  answer = [](std::size_t n, const IpAddress&) -> PublicDnsAnswer {
    if (n == 9) return DnsPositive{addresses({"127.0.0.1"})};
    return n % 2 ? PublicDnsAnswer(DnsNotYet{}) : PublicDnsAnswer(DnsUnreachable{});
  };
  auto outcome = run();
  const auto* ready = std::get_if<ProbeReady>(&outcome);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->ip, make_address("127.0.0.1"));
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(asked.size(), 9u);
  EXPECT_EQ(asked[8], std::string(kHost) + "@192.0.2.1");
  const auto lines = logs.lines();
  EXPECT_EQ(count(lines, "live preview public DNS not yet"), 4u);
  EXPECT_EQ(count(lines, "live preview public DNS resolver unreachable"), 4u);
  EXPECT_EQ(count(lines, "live preview public DNS positive"), 1u);
  EXPECT_EQ(count(lines, "answers=1"), 1u);
  EXPECT_EQ(count(lines, "live preview public HTTPS ready"), 1u);
}

TEST_F(ReadinessTest, OnlyResolversUpToTheFirstPositiveAreAsked) {
  HttpsTestServer server(pki, {});
  config.https_port = server.port();
  answer = [](std::size_t n, const IpAddress&) -> PublicDnsAnswer {
    if (n == 1) return DnsUnreachable{};
    return DnsPositive{addresses({"127.0.0.1"})};
  };
  EXPECT_TRUE(std::holds_alternative<ProbeReady>(run()));
  EXPECT_EQ(asked, (std::vector<std::string>{std::string(kHost).append("@192.0.2.1"),
                                            std::string(kHost).append("@192.0.2.2")}));
}

TEST_F(ReadinessTest, Ipv4AddressesAreTriedFirstAndTheDeadlineDoesNotCutACycle) {
  HttpsTestServer server(pki, {});
  config.https_port = server.port();
  // Past the deadline before the cycle starts; every address is still tried.
  answer = [](std::size_t, const IpAddress&) -> PublicDnsAnswer {
    return DnsPositive{addresses({"::1", "127.0.0.2", "127.0.0.3", "127.0.0.1"})};
  };
  auto outcome = run();
  const auto* ready = std::get_if<ProbeReady>(&outcome);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->ip, make_address("127.0.0.1"));
  const auto lines = logs.lines();
  EXPECT_EQ(count(lines, "reason=\"tcp connect 127.0.0.2: Connection refused\""), 1u);
  EXPECT_EQ(count(lines, "reason=\"tcp connect 127.0.0.3: Connection refused\""), 1u);
  EXPECT_EQ(count(lines, "ip=::1"), 0u);
}

TEST_F(ReadinessTest, StatusesFrom200To499AreReady) {
  for (std::uint16_t status : {200, 204, 301, 401, 404, 499}) {
    HttpsTestServer server(pki, {.head_status = status});
    config.https_port = server.port();
    answer = [](std::size_t, const IpAddress&) -> PublicDnsAnswer { return DnsPositive{addresses({"127.0.0.1"})}; };
    auto outcome = run();
    ASSERT_TRUE(std::holds_alternative<ProbeReady>(outcome)) << status;
    EXPECT_EQ(std::get<ProbeReady>(outcome).status, status);
  }
}

TEST_F(ReadinessTest, EachCycleAsksDnsAgainAndProbesItsNewAnswer) {
  HttpsTestServer failing(pki, {.head_status = 503});
  HttpsTestServer working(pki, {}, "::1", failing.port());
  config.https_port = failing.port();
  config.deadline = std::chrono::seconds(600);
  // The first cycle finds the failing server, the second the working one.
  answer = [](std::size_t n, const IpAddress&) -> PublicDnsAnswer {
    return DnsPositive{addresses({n == 1 ? "127.0.0.1" : "::1"})};
  };
  auto outcome = run();
  ASSERT_TRUE(std::holds_alternative<ProbeReady>(outcome));
  EXPECT_EQ(std::get<ProbeReady>(outcome).ip, make_address("::1"));
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(count(logs.lines(), "reason=\"http 503\""), 1u);
}

TEST_F(ReadinessTest, ServerErrorsAreNotReady) {
  answer = [](std::size_t, const IpAddress&) -> PublicDnsAnswer { return DnsPositive{addresses({"127.0.0.1"})}; };
  for (std::uint16_t status : {100, 502, 503, 530}) {
    HttpsTestServer other(pki, {.head_status = status});
    config.https_port = other.port();
    logs.clear();
    EXPECT_TRUE(std::holds_alternative<ProbeNotReady>(run()));
    EXPECT_EQ(count(logs.lines(), "reason=\"http " + std::to_string(status) + "\""), 1u);
  }
}

TEST_F(ReadinessTest, AtMostEightAddressesPerCycle) {
  answer = [](std::size_t, const IpAddress&) -> PublicDnsAnswer {
    std::vector<IpAddress> many;
    for (int i = 2; i < 14; ++i) many.push_back(make_address("127.0.0." + std::to_string(i)));
    return DnsPositive{many};
  };
  config.https_port = 9;  // nothing listens
  EXPECT_TRUE(std::holds_alternative<ProbeNotReady>(run()));
  EXPECT_EQ(count(logs.lines(), "live preview public HTTPS not ready"), 8u);
}

TEST_F(ReadinessTest, NoAddressUntilTheDeadlineIsNotReady) {
  config.deadline = std::chrono::milliseconds(100);
  answer = [](std::size_t, const IpAddress&) -> PublicDnsAnswer { return DnsNotYet{}; };
  EXPECT_TRUE(std::holds_alternative<ProbeNotReady>(run()));
  EXPECT_EQ(asked.size() % 4, 0u);
  EXPECT_EQ(count(logs.lines(), "live preview public HTTPS"), 0u);
}

}  // namespace
}  // namespace qv::tunnel
