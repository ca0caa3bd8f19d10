// Downloads through the real curl from a loopback HTTPS server whose
// certificate the test made: what each failure reads like, the size bound
// with and without an announced length, progress, cancelling, and silence
// on this process's own standard error.
#include "download/fetch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "core/files.h"
#include "download/cancel.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "update/release_server.h"

namespace qv::download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScopedEnv;
using test_support::TempDir;
using update::testing::ReleaseServer;

class LoopbackDownload : public ::testing::Test {
 protected:
  Request request(const std::string& name, std::uint64_t max_bytes = 1000, std::chrono::seconds max_time = 20s) {
    return request_to(server_.url(name), max_bytes, max_time);
  }
  static Request request_to(std::string url, std::uint64_t max_bytes = 1000, std::chrono::seconds max_time = 20s) {
    return {.url = std::move(url), .max_time = max_time, .max_bytes = max_bytes};
  }
  fs::path target() const { return dir_.path() / "download"; }

  ReleaseServer server_;
  ScopedEnv ca_{"CURL_CA_BUNDLE", server_.cert().string()};
  TempDir dir_;
};

TEST_F(LoopbackDownload, EachFailureInWords) {
  ASSERT_TRUE(server_.up());
  server_.publish("small", "small file");
  server_.publish("big", std::string(1001, 'b'));
  server_.publish("big-unsized", std::string(5000, 'b'));
  server_.unsized("big-unsized");
  server_.publish("stalls", std::string(100, 's'));
  server_.hold("stalls");
  server_.redirect("to-http", "http://127.0.0.1:1/small");
  server_.redirect("to-https", server_.url("small"));

  struct Row {
    const char* name;
    Request request;
    std::string text;  // empty: the download succeeds
  };
  const Row rows[] = {
      {"redirect to http", request("to-http"), "redirect to http://127.0.0.1:1/small refused: not https (curl exit 1)"},
      {"redirect to https", request("to-https"), ""},
      {"status", request("missing"), "HTTP 404 from " + server_.url("missing") + " (curl exit 22)"},
      {"nobody listening", request_to("https://127.0.0.1:1/x"), "connection refused by 127.0.0.1 (curl exit 7)"},
      {"announced too large", request("big"), "file larger than 1000 bytes (curl exit 63)"},
      {"exactly at the bound", request("big", 1001), ""},
      {"too large, unannounced", request("big-unsized"), "file larger than 1000 bytes"},
      {"too slow", request("stalls", 1000, 1s), "timed out after 1 s (curl exit 28)"},
      {"plain http elsewhere", request_to("http://example.com/x"), "address is not https: http://example.com/x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(target());
    auto to_file = fetch_to_file(row.request, target());
    auto to_memory = fetch_to_memory(row.request);
    if (row.text.empty()) {
      ASSERT_TRUE(to_file) << to_file.error().text();
      ASSERT_TRUE(to_memory) << to_memory.error().text();
      EXPECT_EQ(core::read_file(target()).value(), *to_memory);
      continue;
    }
    ASSERT_FALSE(to_file);
    ASSERT_FALSE(to_memory);
    EXPECT_EQ(to_file.error().text(), row.text);
    EXPECT_EQ(to_memory.error().text(), row.text);
    EXPECT_FALSE(fs::exists(target())) << "a failed download leaves no file";
  }
}

// A proxy on the loopback interface that refuses every tunnel with 403.
class RefusingProxy {
 public:
  RefusingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      // Ends when the listening socket is shut down.
      for (int client; (client = ::accept(fd_, nullptr, nullptr)) >= 0; ::close(client)) {
        std::string request;
        char buffer[1024];
        ssize_t n;
        while (request.find("\r\n\r\n") == std::string::npos && (n = ::read(client, buffer, sizeof buffer)) > 0) {
          request.append(buffer, static_cast<std::size_t>(n));
        }
        constexpr std::string_view kAnswer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
        (void)!::write(client, kAnswer.data(), kAnswer.size());
      }
    });
  }
  ~RefusingProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(LoopbackDownload, ThroughAProxyWhatTheProxyRefusedNamesTheProxy) {
  const RefusingProxy refusing;
  ScopedEnv upper("HTTPS_PROXY", nullptr);
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
  struct Row {
    std::string proxy;
    std::string text;
  };
  const Row rows[] = {
      {refusing.url(), "proxy refused the tunnel to 127.0.0.1: HTTP 403 (curl exit 22)"},
      {"http://127.0.0.1:1", "connection refused by proxy 127.0.0.1 port 1 (curl exit 7)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.proxy);
    ScopedEnv proxy("https_proxy", row.proxy);
    auto to_file = fetch_to_file(request("small"), target());
    auto to_memory = fetch_to_memory(request("small"));
    ASSERT_FALSE(to_file);
    ASSERT_FALSE(to_memory);
    EXPECT_EQ(to_file.error().text(), row.text);
    EXPECT_EQ(to_memory.error().text(), row.text);
  }
}

TEST_F(LoopbackDownload, AnUntrustedCertificate) {
  ASSERT_TRUE(server_.up());
  server_.publish("small", "small file");
  const ReleaseServer stranger;  // its certificate is trusted instead
  ScopedEnv other_roots("CURL_CA_BUNDLE", stranger.cert().string());
  auto fetched = fetch_to_memory(request("small"));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().text(), "TLS certificate of 127.0.0.1 not trusted (curl exit 60)");
}

TEST_F(LoopbackDownload, ProgressCountsTowardsTheAnnouncedSize) {
  ASSERT_TRUE(server_.up());
  const std::string body(300000, 'p');
  server_.publish("file", body);
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
  auto fetched = fetch_to_file(request("file", body.size()), target(),
                               {.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
                                  seen.emplace_back(received, total);
                                }});
  ASSERT_TRUE(fetched) << fetched.error().text();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().first, body.size());
  EXPECT_EQ(seen.back().second, body.size());
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].first, seen[i - 1].first);
}

TEST_F(LoopbackDownload, CancellingStopsCurlAndRemovesTheFile) {
  ASSERT_TRUE(server_.up());
  server_.publish("stalls", std::string(100000, 's'));
  server_.hold("stalls");
  Cancel cancel;
  // The first half arrives, then the server holds the rest: cancel then.
  auto fetched = fetch_to_file(request("stalls", 100000), target(),
                               {.on_progress = [&](std::uint64_t, std::optional<std::uint64_t>) { cancel.request(); },
                                .cancel = &cancel});
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fetched.error().interrupted);
  EXPECT_EQ(fetched.error().text(), "interrupted");
  EXPECT_FALSE(fs::exists(target()));

  // Once cancelled, nothing starts.
  auto again = fetch_to_memory(request("stalls", 100000), {.cancel = &cancel});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().interrupted);
}

TEST_F(LoopbackDownload, NothingOfCurlsReachesOurStandardError) {
  ASSERT_TRUE(server_.up());
  server_.publish("file", std::string(200000, 'f'));
  const fs::path captured = dir_.path() / "stderr";
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, STDERR_FILENO);
  auto fine = fetch_to_file(request("file", 200000), target(), {.on_progress = [](auto, auto) {}});
  auto failed = fetch_to_memory(request("missing"));
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  EXPECT_TRUE(fine);
  EXPECT_FALSE(failed);
  EXPECT_EQ(core::read_file(captured).value(), "");
}

TEST(CurlCommand, LimitsAndSchemes) {
  auto argv = [](const std::string& url, bool headers) {
    return curl_command({.url = url, .max_time = 20s, .max_bytes = 16 << 20}, headers).argv;
  };
  const std::vector<std::string> https = argv("https://h/r.json", false);
  EXPECT_EQ(std::vector<std::string>(https.begin(), https.begin() + 10),
            (std::vector<std::string>{"curl", "-fsSLN", "--proto", "=https", "--proto-redir", "=https", "--max-time",
                                      "20", "--max-filesize", "16777216"}));
  EXPECT_EQ(https.back(), "https://h/r.json");
  EXPECT_EQ(std::count(https.begin(), https.end(), "-D"), 0);
  // Plain http to this machine (the tests' servers); redirects stay https only.
  const std::vector<std::string> loopback = argv("http://127.0.0.1:9/r.json", true);
  EXPECT_EQ(loopback[3], "=http,https");
  EXPECT_EQ(loopback[5], "=https");
  EXPECT_EQ(std::count(loopback.begin(), loopback.end(), "/dev/stderr"), 1);
}

}  // namespace
}  // namespace qv::download
