// Release versions, the update manifest and the update check, with a
// stand-in curl on PATH that serves a manifest file and counts its runs.
#include <sys/stat.h>

#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "json/writer.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "update/release_version.h"
#include "update/update_check.h"
#include "update/update_manifest.h"

namespace qv::update {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;
using namespace std::chrono_literals;

TEST(ReleaseVersion, ParseTable) {
  struct Case {
    const char* text;
    std::optional<ReleaseVersion> version;
  };
  const Case cases[] = {
      {"0.1.145", ReleaseVersion{0, 1, 145}},
      {"v0.1.145", ReleaseVersion{0, 1, 145}},
      {"vvv0.1.145", ReleaseVersion{0, 1, 145}},
      {"  0.1.145\n", ReleaseVersion{0, 1, 145}},
      {"\xE2\x80\x83v0.1.145", ReleaseVersion{0, 1, 145}},  // Unicode white space
      {"+1.+2.+3", ReleaseVersion{1, 2, 3}},
      {"18446744073709551615.0.0", ReleaseVersion{UINT64_MAX, 0, 0}},
      {"0.0.0", ReleaseVersion{0, 0, 0}},
      {"0.0.1", std::nullopt},
      {"0.1.145-rc1", std::nullopt},
      {"1.2.3+5", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"+.1.2", std::nullopt},
      {"V1.2.3", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
      {"", std::nullopt},
      {"1.2.3 x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_release_version(c.text), c.version) << c.text;
}

TEST(ReleaseVersion, ComparesNumericallyPartByPart) {
  auto v = [](const char* text) { return parse_release_version(text).value(); };
  EXPECT_GT(v("0.10.0"), v("0.9.9"));
  EXPECT_GT(v("1.0.0"), v("0.99.99"));
  EXPECT_GT(v("0.1.145"), v("0.1.144"));
  EXPECT_EQ(v("v0.1.144"), v("0.1.144"));
}

TEST(ReleaseVersion, UpdateVerdictTable) {
  struct Case {
    const char* current;
    const char* latest;
    UpdateVerdict verdict;
  };
  const Case cases[] = {
      {"0.1.144", "0.1.144", UpdateVerdict::UpToDate},
      {"0.1.144", " vv0.1.144 ", UpdateVerdict::UpToDate},
      {"0.1.144", "0.1.143", UpdateVerdict::UpToDate},
      {"0.1.144", "0.1.145", UpdateVerdict::Newer},
      {"0.1.144", "0.1.145-rc1", UpdateVerdict::Newer},  // no version: taken as newer
      {"0.1.144", "0.0.1", UpdateVerdict::Newer},
      // A development build updates to whatever is published, an older release included.
      {"0.0.1", "0.1.145", UpdateVerdict::NotARelease},
      {"0.0.1", "0.0.0", UpdateVerdict::NotARelease},
      {"0.1.144-dev", "0.1.144", UpdateVerdict::NotARelease},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(update_verdict(c.current, c.latest), c.verdict) << c.current << " / " << c.latest;
  }
}

TEST(UpdateManifest, Address) {
  ScopedEnv origin("QUILLVANE_UPDATE_ORIGIN", nullptr);
  EXPECT_EQ(update_manifest_url("beta"), std::string(kReleaseBaseUrl) + "/channels/beta/" +
                                             std::string(kReleaseTarget) + ".json");
  EXPECT_TRUE(std::string(kReleaseBaseUrl).starts_with("https://"));
  EXPECT_TRUE(std::string(kReleaseBaseUrl).ends_with("/builds/desktop/quillvane"));

  origin.set("https://127.0.0.1:8443/");
  EXPECT_EQ(update_manifest_url("dev"),
            "https://127.0.0.1:8443/builds/desktop/quillvane/channels/dev/" + std::string(kReleaseTarget) + ".json");
}

TEST(UpdateManifest, ParseTable) {
  struct Case {
    const char* text;
    std::string outcome;  // the manifest as "version|url|sha", or the error
  };
  const Case cases[] = {
      {R"({"version":"0.1.145","archive":{"url":"https://x/a.zip","sha256":"ab"}})", "0.1.145|https://x/a.zip|ab"},
      {R"({"available":true,"version":" v1 ","archive":{"url":"HTTPS://x/u","sha256":"s"},"extra":1})",
       " v1 |HTTPS://x/u|s"},
      {R"({"available":"no","version":"1","archive":{"url":"https://x/u","sha256":"s"}})", "1|https://x/u|s"},
      {R"({"version":"1","archive":{"url":"http://x/a.zip","sha256":"s"}})", "manifest archive url is not https"},
      {R"({"version":"1","archive":"file:///etc/passwd","sha256":"s"})", "manifest archive url is not https"},
      {R"({"version":"1","archive":{"url":"https://","sha256":"s"}})", "manifest archive url is not https"},
      {R"({"version":"1","archive":"https://x/legacy.zip","sha256":"cd"})", "1|https://x/legacy.zip|cd"},
      {R"({"available":false,"version":"1","archive":{"url":"u","sha256":"s"}})",
       "no build is published for this target/channel yet"},
      {R"({"available":false})", "no build is published for this target/channel yet"},
      {R"({"archive":{"url":"u","sha256":"s"}})", "manifest has no version"},
      {R"({"version":1,"archive":{"url":"u","sha256":"s"}})", "manifest has no version"},
      {R"(["version"])", "manifest has no version"},
      {R"({"version":"1"})", "manifest has no archive"},
      {R"({"version":"1","archive":7})", "manifest has no archive"},
      {R"({"version":"1","archive":{"sha256":"s"}})", "manifest archive has no url"},
      {R"({"version":"1","archive":{"url":"u"}})", "manifest archive has no sha256"},
      {R"({"version":"1","archive":{"url":"u","sha256":5}})", "manifest archive has no sha256"},
      {R"({"version":"1","archive":"u"})", "legacy manifest has no sha256"},
      {R"({"version":"1","archive":"u","sha256":null})", "legacy manifest has no sha256"},
      {"{", "manifest is not valid JSON: EOF while parsing an object at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_update_manifest(c.text);
    const std::string outcome =
        parsed ? parsed->version + "|" + parsed->archive_url + "|" + parsed->sha256 : parsed.error();
    EXPECT_EQ(outcome, c.outcome) << c.text;
  }
}

// A curl on PATH that appends its arguments to a log and answers from files.
class FakeCurl : public ::testing::Test {
 protected:
  FakeCurl() {
    std::ofstream(bin.path() / "curl") << "#!/bin/sh\n"
                                          "printf '%s\\n' \"$*\" >> \"" << log().string() << "\"\n"
                                          "cat \"" << (bin.path() / "out").string() << "\" 2>/dev/null\n"
                                          "exit $(cat \"" << (bin.path() / "code").string() << "\" 2>/dev/null || echo 0)\n";
    ::chmod((bin.path() / "curl").c_str(), 0755);
  }

  void serve(const std::string& body, int code = 0) {
    std::ofstream(bin.path() / "out", std::ios::binary) << body;
    std::ofstream(bin.path() / "code") << code;
  }

  static std::string manifest(const std::string& version) {
    return R"({"version":")" + version + R"(","archive":{"url":"https://x/a.zip","sha256":"ab"}})";
  }

  fs::path log() const { return bin.path() / "runs.log"; }

  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  TempDir bin;
  ScopedEnv path{"PATH", bin.path().string() + ":/usr/bin:/bin"};
};

// curl's arguments before its report format, and the address after it.
constexpr char kCurlLead[] = "-fsSLN --proto =https --proto-redir =https --max-time ";

TEST_F(FakeCurl, FetchRunsCurlWithItsLimit) {
  serve("manifest text");
  EXPECT_EQ(fetch_update_manifest("https://h/m.json", 15s), "manifest text");
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_TRUE(runs()[0].starts_with(std::string(kCurlLead) + "15 --max-filesize 1048576 -w ")) << runs()[0];
  EXPECT_TRUE(runs()[0].ends_with(" https://h/m.json")) << runs()[0];

  // Not https, and not even loopback http: refused before curl runs.
  EXPECT_EQ(fetch_update_manifest("http://h/m.json", 15s).error(), "update address is not https: http://h/m.json");
  EXPECT_EQ(fetch_update_manifest("http://127.0.0.1/m.json", 15s).error(),
            "update address is not https: http://127.0.0.1/m.json");
  EXPECT_EQ(runs().size(), 1u);

  serve("", 6);
  EXPECT_EQ(fetch_update_manifest("https://h/m.json", 2s).error(),
            "download failed: could not resolve host h (curl exit 6)");
  serve("\xFF\xFE");
  EXPECT_EQ(fetch_update_manifest("https://h/m.json", 2s).error(), "manifest is not UTF-8");

  ScopedEnv no_curl("PATH", "/nonexistent");
  auto missing = fetch_update_manifest("https://h/m.json", 2s);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("failed to run curl: ")) << missing.error();
}

TEST_F(FakeCurl, CheckForUpdateReportsOnlyANewerRelease) {
  struct Case {
    std::string body;
    int code;
    std::optional<std::string> latest;
  };
  const Case cases[] = {
      {manifest("0.1.145"), 0, "0.1.145"},
      {manifest("v0.1.145"), 0, "v0.1.145"},
      {manifest(" 0.2.0 "), 0, " 0.2.0 "},
      {manifest("0.10.0"), 0, "0.10.0"},
      {manifest("0.1.144"), 0, std::nullopt},
      {manifest("0.1.143"), 0, std::nullopt},
      {manifest("0.1.145-rc1"), 0, std::nullopt},
      {R"({"available":false,"version":"9.9.9","archive":{"url":"u","sha256":"s"}})", 0, std::nullopt},
      {manifest("0.1.145"), 22, std::nullopt},
      {"not json", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    serve(c.body, c.code);
    auto info = check_for_update();
    ASSERT_EQ(info.has_value(), c.latest.has_value()) << c.body;
    if (info) {
      EXPECT_EQ(*info, (UpdateInfo{"0.1.144", *c.latest}));
    }
  }
  for (const std::string& run : runs()) {
    EXPECT_TRUE(run.starts_with(std::string(kCurlLead) + "2 ")) << run;
    EXPECT_TRUE(run.ends_with(" " + update_manifest_url("beta"))) << run;
  }
}

TEST_F(FakeCurl, RunUpdateCheckStoresTheOutcome) {
  UpdateCheckState state;
  serve(manifest("0.1.150"));
  ASSERT_TRUE(state.begin_check());
  run_update_check(state);
  EXPECT_FALSE(state.check_in_flight());
  EXPECT_EQ(state.cached()->latest_version, "0.1.150");

  serve("", 6);  // a failed check is stored like one that found nothing
  ASSERT_TRUE(state.begin_check());
  run_update_check(state);
  ASSERT_TRUE(state.cached());
  EXPECT_EQ(state.cached()->latest_version, std::nullopt);
}

using Clock = UpdateCheckState::Clock;

TEST(VersionInfo, CacheAndStaleness) {
  UpdateCheckState state;
  int started = 0;
  const Clock::time_point t0 = Clock::now();
  auto ask = [&](Clock::time_point now) { return json::dump(version_info(state, now, [&] { ++started; })); };

  // Nothing cached: the answer says no update and one check starts.
  EXPECT_EQ(ask(t0), R"({"version":"0.1.144","update_available":false})");
  EXPECT_EQ(started, 1);
  // While it runs, no second one.
  for (int i = 0; i < 9; ++i) ask(t0);
  EXPECT_EQ(started, 1);

  state.finish_check(t0, "0.1.150");
  EXPECT_EQ(ask(t0), R"({"version":"0.1.144","update_available":true,"latest_version":"0.1.150"})");
  EXPECT_EQ(ask(t0 + kUpdateCheckInterval - std::chrono::nanoseconds(1)),
            R"({"version":"0.1.144","update_available":true,"latest_version":"0.1.150"})");
  EXPECT_EQ(started, 1);
  // Six hours on, a refresh starts and the answer is still the cached one.
  EXPECT_EQ(ask(t0 + kUpdateCheckInterval), R"({"version":"0.1.144","update_available":true,"latest_version":"0.1.150"})");
  EXPECT_EQ(started, 2);

  // A check that found nothing clears the latest version.
  state.finish_check(t0 + kUpdateCheckInterval, std::nullopt);
  EXPECT_EQ(ask(t0 + kUpdateCheckInterval), R"({"version":"0.1.144","update_available":false})");

  // A clock behind the cache counts as fresh.
  EXPECT_EQ(started, 2);
  ask(t0 - std::chrono::hours(100));
  EXPECT_EQ(started, 2);
}

TEST(VersionInfo, ManySimultaneousRequestsStartOneCheck) {
  UpdateCheckState state;
  std::atomic<int> started{0};
  constexpr int kRequests = 64;
  std::latch go(kRequests);
  std::vector<std::thread> threads;
  std::atomic<int> answered_no_update{0};
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&] {
      go.arrive_and_wait();  // all 64 ask at once
      auto reply = version_info(state, Clock::now(), [&] { ++started; });
      if (reply["update_available"] == false) ++answered_no_update;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(answered_no_update.load(), kRequests);
}

}  // namespace
}  // namespace qv::update
