#include "tunnel/public_dns.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "async/runtime.h"
#include "tunnel/dns_responder.h"

namespace qv::tunnel {
namespace {

using boost::asio::ip::make_address;

constexpr char kZones[] = R"({
  "both.trycloudflare.com": {"A": ["127.0.0.1", "10.1.2.3"], "AAAA": ["::1"]},
  "v6.trycloudflare.com": {"AAAA": ["2001:db8::7"]},
  "gone.trycloudflare.com": "nxdomain",
  "broken.trycloudflare.com": "servfail",
  "slow.trycloudflare.com": "silent"
})";

struct PublicDnsTest : ::testing::Test {
  PublicDnsAnswer ask(const std::string& host, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    return rt.block_on(query_public_dns(host, make_address("127.0.0.1"), server.port(), timeout));
  }

  static std::vector<std::string> texts(const PublicDnsAnswer& answer) {
    std::vector<std::string> out;
    if (const auto* positive = std::get_if<DnsPositive>(&answer)) {
      for (const auto& a : positive->addresses) out.push_back(a.to_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  async::Runtime rt{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  testing::DnsResponder server{rt, kZones};
};

TEST_F(PublicDnsTest, AAndAaaaRecordsTogether) {
  EXPECT_EQ(texts(ask("both.trycloudflare.com")), (std::vector<std::string>{"10.1.2.3", "127.0.0.1", "::1"}));
  EXPECT_EQ(texts(ask("v6.trycloudflare.com")), std::vector<std::string>{"2001:db8::7"});
}

TEST_F(PublicDnsTest, TheNameIsAskedAsAnAbsoluteNameWhateverItsDotsAndCase) {
  EXPECT_EQ(texts(ask("Both.TryCloudflare.com..")), (std::vector<std::string>{"10.1.2.3", "127.0.0.1", "::1"}));
}

TEST_F(PublicDnsTest, NoAddressIsNotYet) {
  EXPECT_TRUE(std::holds_alternative<DnsNotYet>(ask("gone.trycloudflare.com")));
  EXPECT_TRUE(std::holds_alternative<DnsNotYet>(ask("empty.trycloudflare.com")));
  // Never the hosts file: the resolver knows no "localhost".
  EXPECT_TRUE(std::holds_alternative<DnsNotYet>(ask("localhost")));
}

TEST_F(PublicDnsTest, FailuresAreUnreachable) {
  EXPECT_TRUE(std::holds_alternative<DnsUnreachable>(ask("broken.trycloudflare.com")));
  EXPECT_TRUE(std::holds_alternative<DnsUnreachable>(ask("slow.trycloudflare.com", std::chrono::milliseconds(300))));
}

TEST_F(PublicDnsTest, AResolverThatIsNotThereIsUnreachable) {
  // A port nothing listens on: the query is refused or times out.
  const auto answer = rt.block_on(
      query_public_dns("both.trycloudflare.com", make_address("127.0.0.1"), 9, std::chrono::milliseconds(500)));
  EXPECT_TRUE(std::holds_alternative<DnsUnreachable>(answer));
}

TEST(OrderIpv4First, StableWithinEachFamilyDuplicatesKept) {
  std::vector<IpAddress> in;
  for (const char* a : {"::1", "10.0.0.1", "fe80::2", "10.0.0.2", "10.0.0.1", "::1"}) in.push_back(make_address(a));
  std::vector<std::string> out;
  for (const auto& a : order_ipv4_first(in)) out.push_back(a.to_string());
  EXPECT_EQ(out, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.1", "::1", "fe80::2", "::1"}));
  EXPECT_TRUE(order_ipv4_first({}).empty());
}

}  // namespace
}  // namespace qv::tunnel
