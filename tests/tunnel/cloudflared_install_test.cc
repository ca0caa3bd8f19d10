#include "tunnel/cloudflared_install.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/runtime.h"
#include "tunnel/cloudflared_release.h"
#include "tunnel/fake_client.h"
#include "tunnel/test_tls.h"

namespace qv::tunnel {
namespace {

namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using test_support::ScopedEnv;
using test_support::TempDir;
using testing::read_text;
using testing::sha256_hex;
using testing::write_text;

constexpr char kRelease[] = "the pinned release";

// curl on a private PATH: it records how it was called and "downloads" the
// file it is given.
struct InstallTest : ::testing::Test {
  InstallTest() {
    fs::copy_file(QV_FAKE_CURL, tools.path() / "curl");
    write_text(source, kRelease);
  }

  std::expected<fs::path, std::string> ensure() { return rt.block_on(ensure_cloudflared_installed(data.path())); }

  std::vector<std::string> curl_argv() const {
    std::vector<std::string> out;
    std::istringstream in(read_text(argv_file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // What the bin folder holds besides the client.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data.path() / "bin", ec)) {
      if (entry.path().filename() != "cloudflared") out.push_back(entry.path().filename().string());
    }
    return out;
  }

  TempDir data;
  TempDir tools;
  TempDir scratch;
  fs::path exe = data.path() / "bin" / "cloudflared";
  fs::path source = scratch.path() / "download";
  fs::path argv_file = scratch.path() / "curl-argv";
  ScopedEnv path_env{"PATH", tools.path().string() + ":/usr/bin:/bin"};
  ScopedEnv argv_env{"FAKE_CURL_ARGV_FILE", argv_file.string()};
  ScopedEnv source_env{"FAKE_CURL_SOURCE", source.string()};
  ScopedEnv exit_env{"FAKE_CURL_EXIT", nullptr};
  ScopedEnv version_env{"QUILLVANE_CLOUDFLARED_VERSION", nullptr};
  ScopedEnv hash_env{"QUILLVANE_CLOUDFLARED_SHA256", sha256_hex(kRelease)};
  async::Runtime rt{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(InstallTest, DownloadsThePinnedReleaseOverHttpsOnlyAndMakesItExecutable) {
  auto path = ensure();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, exe);
  EXPECT_EQ(read_text(exe), kRelease);
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(exe.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(leftovers().empty());

  const auto argv = curl_argv();
  ASSERT_EQ(argv.size(), 12u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 9),
            (std::vector<std::string>{"-fsSLN", "--proto", "=https", "--proto-redir", "=https", "--max-time", "900",
                                      "--max-filesize", "268435456"}));
  EXPECT_EQ(argv[11],
            "https://github.com/cloudflare/cloudflared/releases/download/2024.12.2/cloudflared-linux-amd64");
}

TEST_F(InstallTest, TheVersionCanBeChosen) {
  ScopedEnv version("QUILLVANE_CLOUDFLARED_VERSION", "2025.1.0");
  ASSERT_TRUE(ensure());
  EXPECT_EQ(curl_argv().back(),
            "https://github.com/cloudflare/cloudflared/releases/download/2025.1.0/cloudflared-linux-amd64");
}

TEST_F(InstallTest, AMatchingClientIsUsedWithoutADownload) {
  fs::create_directories(exe.parent_path());
  write_text(exe, kRelease);
  ASSERT_TRUE(ensure());
  EXPECT_FALSE(fs::exists(argv_file));
  // Upper-case hexadecimal pins the same hash.
  std::string upper = sha256_hex(kRelease);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ScopedEnv hash("QUILLVANE_CLOUDFLARED_SHA256", upper);
  ASSERT_TRUE(ensure());
  EXPECT_FALSE(fs::exists(argv_file));
}

TEST_F(InstallTest, AClientThatDoesNotMatchIsDownloadedAgain) {
  fs::create_directories(exe.parent_path());
  write_text(exe, "something else, perhaps planted");
  auto path = ensure();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read_text(exe), kRelease);
  EXPECT_TRUE(fs::exists(argv_file));
}

TEST_F(InstallTest, ADownloadThatDoesNotMatchIsRemovedAndNeverInstalled) {
  write_text(source, "tampered");
  auto path = ensure();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "cloudflared download failed verification: SHA-256 mismatch");
  EXPECT_FALSE(fs::exists(exe));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(InstallTest, CurlFailingRemovesItsFile) {
  ScopedEnv fail("FAKE_CURL_EXIT", "6");
  auto path = ensure();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "cloudflared download failed: could not resolve host github.com (curl exit 6)");
  EXPECT_FALSE(fs::exists(exe));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(InstallTest, CurlMissing) {
  ScopedEnv empty_path("PATH", scratch.path().string());
  auto path = ensure();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "failed to run curl: No such file or directory");
}

TEST_F(InstallTest, ConcurrentStartsDownloadOnce) {
  const fs::path calls = scratch.path() / "calls";
  // Each call of curl leaves one line behind.
  write_text(tools.path() / "curl",
             "#!/bin/sh\necho call >> '" + calls.string() + "'\nexec '" + std::string(QV_FAKE_CURL) + "' \"$@\"\n");
  fs::permissions(tools.path() / "curl", fs::perms::owner_all);
  auto both = rt.block_on([&]() -> async::Task<bool> {
    auto [a, b] = co_await (ensure_cloudflared_installed(data.path()) && ensure_cloudflared_installed(data.path()));
    co_return a.has_value() && b.has_value();
  }());
  EXPECT_TRUE(both);
  EXPECT_EQ(read_text(calls), "call\n");
}

TEST(CloudflaredDownload, ARedirectToHttpIsRefused) {
  const testing::TestPki pki({}, {"127.0.0.1"});
  testing::HttpsTestServer server(
      pki, {.kind = testing::ServerScript::Kind::raw,
            .raw = "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/cloudflared\r\nContent-Length: 0\r\n"
                   "Connection: close\r\n\r\n"});
  TempDir data;
  TempDir scratch;
  write_text(scratch.path() / "ca.pem", pki.ca_pem);
  ScopedEnv trust("CURL_CA_BUNDLE", (scratch.path() / "ca.pem").string());
  async::Runtime rt{async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  const CloudflaredRelease release{.version = "test",
                                   .sha256 = sha256_hex(kRelease),
                                   .url = "https://127.0.0.1:" + std::to_string(server.port()) + "/cloudflared"};
  auto path = rt.block_on(ensure_cloudflared_installed(data.path(), release));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(),
            "cloudflared download failed: redirect to http://127.0.0.1:1/cloudflared refused: not https (curl exit 1)");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(fs::is_empty(data.path() / "bin"));
}

// The daemon stopping ends the first download of the client at once: a
// server that never answers would otherwise hold the stop for curl's whole
// time limit (the blocking pool cannot drop the work).
TEST(CloudflaredDownload, AStopEndsADownloadUnderWay) {
  const testing::TestPki pki({}, {"127.0.0.1"});
  testing::HttpsTestServer server(pki, {.kind = testing::ServerScript::Kind::silent});
  TempDir data;
  TempDir scratch;
  write_text(scratch.path() / "ca.pem", pki.ca_pem);
  ScopedEnv trust("CURL_CA_BUNDLE", (scratch.path() / "ca.pem").string());
  async::Runtime rt{async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  const CloudflaredRelease release{.version = "test",
                                   .sha256 = sha256_hex(kRelease),
                                   .url = "https://127.0.0.1:" + std::to_string(server.port()) + "/cloudflared"};
  auto stop = std::make_shared<download::Cancel>();
  std::thread stopper([&] {
    while (server.connections() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop->request();
  });
  auto path = rt.block_on(ensure_cloudflared_installed(data.path(), release, stop));
  stopper.join();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "cloudflared download failed: interrupted");
  EXPECT_TRUE(fs::is_empty(data.path() / "bin"));

  // A start after the stop downloads nothing.
  auto later = rt.block_on(ensure_cloudflared_installed(data.path(), release, stop));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "cloudflared download failed: interrupted");
  EXPECT_EQ(server.connections(), 1u);
}

TEST(CloudflaredRelease, PathAndDefaults) {
  ScopedEnv version("QUILLVANE_CLOUDFLARED_VERSION", "");
  ScopedEnv hash("QUILLVANE_CLOUDFLARED_SHA256", nullptr);
  const CloudflaredRelease release = cloudflared_release();
  EXPECT_EQ(release.version, kDefaultCloudflaredVersion);
  EXPECT_EQ(release.sha256, kDefaultCloudflaredSha256);
  EXPECT_EQ(cloudflared_path(fs::path("/d")), fs::path("/d/bin/cloudflared"));
  EXPECT_EQ(cloudflared_path(std::nullopt), fs::path("./bin/cloudflared"));
}

}  // namespace
}  // namespace qv::tunnel
