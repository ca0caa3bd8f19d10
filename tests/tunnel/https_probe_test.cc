#include "tunnel/https_probe.h"

#include <gtest/gtest.h>

#include "tunnel/probe_fixture.h"

namespace qv::tunnel {
namespace {

using boost::asio::ip::make_address;
using testing::HttpsTestServer;
using testing::kHost;
using testing::ServerScript;
using Kind = testing::ServerScript::Kind;

TEST(ParseStatusCode, TheSecondTokenOfTheFirstLine) {
  struct Case {
    std::string received;
    std::expected<std::uint16_t, std::string> outcome;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", 200},
      {"HTTP/1.0 404 Not Found\r\n", 404},
      {"HTTP/2 +301\n", 301},
      {"x\t530\u3000y", 530},
      {"HTTP/1.1 65535 Max\r\n", 65535},
      {"HTTP/1.1\r\n", std::unexpected("no status code in status line \"HTTP/1.1\"")},
      {"", std::unexpected("no status code in status line \"\"")},
      {"HTTP/1.1 abc OK\r\n", std::unexpected("unparseable status code \"abc\"")},
      {"HTTP/1.1 65536 Big\r\n", std::unexpected("unparseable status code \"65536\"")},
      {"HTTP/1.1 -1 Neg\r\n", std::unexpected("unparseable status code \"-1\"")},
      {"HTTP/1.1 2\xff\r\n", std::unexpected("unparseable status code \"2\xEF\xBF\xBD\"")},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_status_code(c.received), c.outcome) << c.received;
}

TEST(LoadNativeRootStore, NoRootsIsAnError) {
  test_support::TempDir dir;
  testing::write_text(dir.path() / "empty.pem", "");
  test_support::ScopedEnv file("SSL_CERT_FILE", (dir.path() / "empty.pem").string());
  test_support::ScopedEnv folder("SSL_CERT_DIR", dir.path().string());
  auto client = load_native_root_store();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), "no native root certificates loaded");
}

struct HttpsProbeTest : ::testing::Test, testing::TrustedTestRoot {
  std::expected<std::uint16_t, std::string> probe(const HttpsTestServer& server, std::string host = kHost,
                                                  std::string ip = "127.0.0.1") {
    auto client = load_native_root_store();
    EXPECT_TRUE(client) << client.error();
    client->attempt_timeout = attempt_timeout;
    return rt.block_on(probe_public_url(*client, std::move(host), make_address(ip), server.port()));
  }

  std::chrono::milliseconds attempt_timeout{8000};
  async::Runtime rt{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
};

TEST_F(HttpsProbeTest, OneMinimalHeadRequest) {
  HttpsTestServer server(pki, {});
  EXPECT_EQ(probe(server), 200);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[0].target, "/");
  EXPECT_EQ(requests[0].version, "11");
  EXPECT_EQ(requests[0].fields, (std::vector<std::string>{"Host: quiet-river-1234.trycloudflare.com",
                                                          "User-Agent: quillvane-readiness/1", "Accept: */*",
                                                          "Connection: close"}));
}

TEST_F(HttpsProbeTest, Head405Or501IsFollowedByAGetThatDecides) {
  struct Case {
    std::uint16_t head;
    std::uint16_t get;
  };
  for (Case c : {Case{405, 200}, Case{501, 200}, Case{405, 503}, Case{405, 405}}) {
    HttpsTestServer server(pki, {.head_status = c.head, .get_status = c.get});
    EXPECT_EQ(probe(server), c.get);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/");
  }
  HttpsTestServer other(pki, {.head_status = 404, .get_status = 200});
  EXPECT_EQ(probe(other), 404);
  EXPECT_EQ(other.requests().size(), 1u);
}

TEST_F(HttpsProbeTest, AnswersThatAreNotHttp) {
  struct Case {
    Kind kind;
    const char* raw;
    const char* reason;
  };
  const Case cases[] = {
      {Kind::close_at_once, "", "no status code in status line \"\""},
      {Kind::raw, "HTTP/1.1\r\n\r\n", "no status code in status line \"HTTP/1.1\""},
      {Kind::raw, "HTTP/1.1 abc OK\r\n", "unparseable status code \"abc\""},
  };
  for (const Case& c : cases) {
    HttpsTestServer server(pki, {.kind = c.kind, .raw = c.raw});
    auto status = probe(server);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), c.reason);
  }
  // A head without a line end stops the reading past 1024 bytes.
  HttpsTestServer long_head(pki, {.kind = Kind::raw, .raw = "HTTP/1.1 204 " + std::string(5000, 'x')});
  EXPECT_EQ(probe(long_head), 204);
}

TEST_F(HttpsProbeTest, AServerThatNeverAnswersTimesOut) {
  attempt_timeout = std::chrono::milliseconds(300);
  HttpsTestServer server(pki, {.kind = Kind::silent});
  auto status = probe(server);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "probe timeout");
}

TEST_F(HttpsProbeTest, CertificatesAreVerifiedForTheHost) {
  HttpsTestServer server(pki, {});
  auto wrong_name = probe(server, "elsewhere.example.com");
  ASSERT_FALSE(wrong_name);
  EXPECT_TRUE(wrong_name.error().starts_with("tls handshake: ")) << wrong_name.error();
  EXPECT_TRUE(server.requests().empty());

  testing::TestPki stranger({kHost}, {});
  HttpsTestServer untrusted(stranger, {});
  auto refused = probe(untrusted);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("tls handshake: ")) << refused.error();
}

TEST_F(HttpsProbeTest, IpLiteralsAndIpv6) {
  HttpsTestServer server(pki, {});
  EXPECT_EQ(probe(server, "127.0.0.1"), 200);
  HttpsTestServer v6(pki, {}, "::1");
  EXPECT_EQ(probe(v6, kHost, "::1"), 200);
  EXPECT_EQ(probe(v6, "[::1]", "::1"), 200);
}

TEST_F(HttpsProbeTest, ConnectAndNameFailures) {
  HttpsTestServer server(pki, {});
  auto bad_name = probe(server, "bad host");
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error(), "invalid server name \"bad host\": invalid dns name");

  auto client = load_native_root_store();
  ASSERT_TRUE(client);
  // The server listens on 127.0.0.1 only.
  auto refused = rt.block_on(probe_public_url(*client, kHost, make_address("127.0.0.2"), server.port()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "tcp connect 127.0.0.2: Connection refused");
}

}  // namespace
}  // namespace qv::tunnel
