#include "live_preview/live_preview_info.h"

#include <gtest/gtest.h>

#include "core/log_capture.h"
#include "live_preview/registry_fixture.h"
#include "preferences/live_preview_preference.h"
#include "preferences/preferences_file.h"

namespace qv::live_preview {
namespace {

using json::Json;

struct LivePreviewInfoTest : ::testing::Test, testing::RegistryFixture {
  std::string info(const std::string& cwd) { return rt.block_on(live_preview_info("s1", cwd, *registry)).dump(); }

  // A stored preference with a fixed time, written the way the store writes it.
  void prefer(const std::string& folder, bool enabled, std::uint16_t port, std::optional<std::string> protocol,
              std::int64_t updated_at) {
    Json doc = Json::object();
    doc["live_preview"]["projects"][folder] = preferences::live_preview_preference_to_json(
        preferences::LivePreviewProjectPreference{enabled, port, std::move(protocol), updated_at});
    preferences::write_preferences(dir.path(), doc);
  }
};

TEST_F(LivePreviewInfoTest, NoPreferenceAndNoEntry) {
  EXPECT_EQ(info("/w/app"), R"({"enabled":false,"port":3000,"scope":"project","status":"stopped","updated_at":0})");
}

TEST_F(LivePreviewInfoTest, StoredPortZeroIsLookedUpAndReportedAs3000) {
  prefer("/w/app", true, 0, std::nullopt, 11);
  put("/w/app", 3000, "running", "https://x.example");
  EXPECT_EQ(info("/w/app"),
            R"({"enabled":true,"port":3000,"scope":"project","status":"running","updated_at":1234,)"
            R"("url":"https://x.example"})");
}

TEST_F(LivePreviewInfoTest, EnabledPreferenceWithoutEntryPutsTheProtocolLast) {
  prefer("/w/app", true, 5173, "auto", 99);
  EXPECT_EQ(info("/w/app"),
            R"({"enabled":true,"port":5173,"scope":"project","status":"stopped","updated_at":99,"tunnelProtocol":"auto"})");
}

TEST_F(LivePreviewInfoTest, EntryOfAnotherPortIsNotConsulted) {
  prefer("/w/app", true, 4000, std::nullopt, 5);
  put("/w/app", 3000, "running", "https://x.example");
  EXPECT_EQ(info("/w/app"), R"({"enabled":true,"port":4000,"scope":"project","status":"stopped","updated_at":5})");
}

TEST_F(LivePreviewInfoTest, DisabledPreferenceStillReportsARunningEntry) {
  prefer("/w/app", false, 5173, "quic", 5);
  put("/w/app", 5173, "running", "https://x.example");
  EXPECT_EQ(info("/w/app"),
            R"({"enabled":false,"port":5173,"scope":"project","status":"running","updated_at":1234,)"
            R"("tunnelProtocol":"quic","url":"https://x.example"})");
}

TEST_F(LivePreviewInfoTest, ErrorAndStartingEntriesAreReportedUnchanged) {
  core::log::LogCapture logs;
  prefer("/w/app", true, 3000, std::nullopt, 5);
  put("/w/app", 3000, "error", std::nullopt, "cloudflared exited unexpectedly: exit code: 1, stderr: ", 77);
  const std::string expected =
      R"({"enabled":true,"port":3000,"scope":"project","status":"error","updated_at":77,)"
      R"("error":"cloudflared exited unexpectedly: exit code: 1, stderr: "})";
  EXPECT_EQ(info("/w/app"), expected);
  EXPECT_EQ(info("/w/app"), expected);

  put("/w/app", 3000, "starting", std::nullopt, std::nullopt, 78);
  EXPECT_EQ(info("/w/app"), R"({"enabled":true,"port":3000,"scope":"project","status":"starting","updated_at":78})");
  EXPECT_TRUE(logs.lines().empty());
}

// The preference is filed under the normalised folder; the registry under the
// folder text as given.
TEST_F(LivePreviewInfoTest, PreferenceIsNormalisedButTheRegistryKeyIsNot) {
  prefer("/w/app", true, 4000, std::nullopt, 5);
  put("/w/app/", 4000, "running", "https://x.example");
  EXPECT_EQ(info("/w/app"), R"({"enabled":true,"port":4000,"scope":"project","status":"stopped","updated_at":5})");
  EXPECT_EQ(info("/w/app/"),
            R"({"enabled":true,"port":4000,"scope":"project","status":"running","updated_at":1234,)"
            R"("url":"https://x.example"})");
}

TEST_F(LivePreviewInfoTest, UnreadablePreferencesGiveTheDefaults) {
  preferences::write_preferences(dir.path(), Json::parse(R"({"live_preview":{"projects":{"/w/app":{"port":5}}}})"));
  put("/w/app", 3000, "running", "https://x.example");
  EXPECT_EQ(info("/w/app"),
            R"({"enabled":false,"port":3000,"scope":"project","status":"running","updated_at":1234,)"
            R"("url":"https://x.example"})");
}

TEST_F(LivePreviewInfoTest, ReleasesTheRegistryLock) {
  info("/w/app");
  EXPECT_FALSE(registry->mutex.is_locked());
}

// A list of folders is described exactly as each folder alone, in order,
// from one read of the preferences.
TEST_F(LivePreviewInfoTest, ManyFoldersAtOnceMatchEachAlone) {
  prefer("/w/app", true, 5173, "auto", 99);
  Json doc = preferences::read_preferences(dir.path());
  doc["live_preview"]["projects"]["/w/other"] = preferences::live_preview_preference_to_json(
      preferences::LivePreviewProjectPreference{false, 4000, std::nullopt, 7});
  preferences::write_preferences(dir.path(), doc);
  put("/w/app", 5173, "running", "https://x.example");
  put("/w/other", 3000, "running", "https://y.example");

  const std::vector<std::string> folders{"/w/app", "/w/other", "/w/none", "/w/app/"};
  std::vector<PreviewFolder> request;
  for (const auto& folder : folders) request.push_back({"s-" + folder, folder});
  const std::vector<Json> infos = rt.block_on(live_preview_infos(std::move(request), *registry));
  ASSERT_EQ(infos.size(), folders.size());
  for (std::size_t i = 0; i < folders.size(); ++i) EXPECT_EQ(infos[i].dump(), info(folders[i])) << folders[i];
  EXPECT_FALSE(registry->mutex.is_locked());
  EXPECT_TRUE(rt.block_on(live_preview_infos({}, *registry)).empty());
}

}  // namespace
}  // namespace qv::live_preview
