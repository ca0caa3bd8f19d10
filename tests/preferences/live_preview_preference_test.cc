#include "preferences/live_preview_preference.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/time.h"
#include "preferences/preferences_file.h"
#include "support/temp_dir.h"

namespace qv::preferences {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test_support::TempDir;

// What a folder without a usable stored preference reads as: disabled, on port 3000.
const LivePreviewProjectPreference kDefault{false, 3000, std::nullopt, 0};

void write_document(const fs::path& dir, const std::string& text) {
  std::ofstream(dir / "preferences.json", std::ios::binary) << text;
}

std::string with_project(const std::string& key, const std::string& value) {
  return R"({"live_preview":{"projects":{")" + key + R"(":)" + value + "}}}";
}

TEST(LivePreviewPreference, MissingOrUnreadableDocumentGivesTheDefault) {
  TempDir dir;
  EXPECT_EQ(read_live_preview_preference(dir.path(), "/w/app"), kDefault);
  for (const char* text : {"garbage", "[1]", "\"s\"", "{}", R"({"live_preview":[]})",
                           R"({"live_preview":{"projects":7}})", R"({"live_preview":{"projects":{}}})"}) {
    write_document(dir.path(), text);
    EXPECT_EQ(read_live_preview_preference(dir.path(), "/w/app"), kDefault) << text;
  }
}

TEST(LivePreviewPreference, ReadRules) {
  struct Case {
    const char* stored;
    std::optional<LivePreviewProjectPreference> expected;  // none: the default
  };
  const Case cases[] = {
      {R"({"enabled":true,"port":5173,"tunnel_protocol":"auto","updated_at":42})",
       LivePreviewProjectPreference{true, 5173, "auto", 42}},
      {R"({"enabled":true,"port":5173,"tunnel_protocol":null,"updated_at":42})",
       LivePreviewProjectPreference{true, 5173, std::nullopt, 42}},
      {R"({"enabled":false,"port":8080,"updated_at":-5,"extra":[1]})",
       LivePreviewProjectPreference{false, 8080, std::nullopt, -5}},
      {R"({"enabled":true,"port":0,"tunnel_protocol":"http2","updated_at":1})",
       LivePreviewProjectPreference{true, 3000, "http2", 1}},
      {R"({"enabled":true,"port":65535,"tunnel_protocol":"","updated_at":1})",
       LivePreviewProjectPreference{true, 65535, "", 1}},
      {R"([true,4000,"quic",7])", LivePreviewProjectPreference{true, 4000, "quic", 7}},
      {R"([true,4000,null,7])", LivePreviewProjectPreference{true, 4000, std::nullopt, 7}},
      {R"([true,0,null,7])", LivePreviewProjectPreference{true, 3000, std::nullopt, 7}},
      // Invalid in any way: the default.
      {R"({"enabled":true,"port":5173})", std::nullopt},
      {R"({"port":5173,"updated_at":1})", std::nullopt},
      {R"({"enabled":"true","port":5173,"updated_at":1})", std::nullopt},
      {R"({"enabled":true,"port":65536,"updated_at":1})", std::nullopt},
      {R"({"enabled":true,"port":-1,"updated_at":1})", std::nullopt},
      {R"({"enabled":true,"port":5173.0,"updated_at":1})", std::nullopt},
      {R"({"enabled":true,"port":5173,"updated_at":1.5})", std::nullopt},
      {R"({"enabled":true,"port":5173,"updated_at":9223372036854775808})", std::nullopt},
      {R"({"enabled":true,"port":5173,"tunnel_protocol":3,"updated_at":1})", std::nullopt},
      {R"({"enabled":true,"port":null,"updated_at":1})", std::nullopt},
      {R"([true,4000,7])", std::nullopt},
      {R"([true,4000,null,7,1])", std::nullopt},
      {R"(true)", std::nullopt},
      {R"(null)", std::nullopt},
  };
  TempDir dir;
  for (const Case& c : cases) {
    write_document(dir.path(), with_project("/w/app", c.stored));
    EXPECT_EQ(read_live_preview_preference(dir.path(), "/w/app"), c.expected.value_or(kDefault)) << c.stored;
  }
}

TEST(LivePreviewPreference, ReadNormalisesTheFolder) {
  TempDir dir;
  write_document(dir.path(), with_project("/w/app", R"({"enabled":true,"port":4000,"updated_at":9})"));
  const LivePreviewProjectPreference stored{true, 4000, std::nullopt, 9};
  EXPECT_EQ(read_live_preview_preference(dir.path(), "/w/app"), stored);
  EXPECT_EQ(read_live_preview_preference(dir.path(), " /w/app// "), stored);
  EXPECT_EQ(read_live_preview_preference(dir.path(), "/W/app"), kDefault);
  EXPECT_EQ(read_live_preview_preference(dir.path(), "/w/app\\"), kDefault);
}

TEST(LivePreviewPreference, StoreThenReadRoundTrip) {
  TempDir dir;
  const auto before = static_cast<std::int64_t>(core::now_unix_millis());
  LivePreviewProjectPreference stored = store_live_preview_preference(dir.path(), "/w/app/", true, 5173, "auto");
  const auto after = static_cast<std::int64_t>(core::now_unix_millis());
  EXPECT_TRUE(stored.enabled);
  EXPECT_EQ(stored.port, 5173);
  EXPECT_EQ(stored.tunnel_protocol, "auto");
  EXPECT_GE(stored.updated_at, before);
  EXPECT_LE(stored.updated_at, after);
  EXPECT_EQ(read_live_preview_preference(dir.path(), "/w/app"), stored);

  Json doc = read_preferences(dir.path());
  EXPECT_EQ(doc.dump(), R"({"live_preview":{"projects":{"/w/app":{"enabled":true,"port":5173,)"
                        R"("tunnel_protocol":"auto","updated_at":)" +
                            std::to_string(stored.updated_at) + "}}}}");
}

TEST(LivePreviewPreference, PortZeroStaysZeroInTheFileAndReadsAs3000) {
  TempDir dir;
  LivePreviewProjectPreference stored = store_live_preview_preference(dir.path(), "/w/app", true, 0, std::nullopt);
  EXPECT_EQ(stored.port, 3000);
  EXPECT_EQ(read_preferences(dir.path())["live_preview"]["projects"]["/w/app"]["port"], 0);
  EXPECT_EQ(read_live_preview_preference(dir.path(), "/w/app").port, 3000);
}

TEST(LivePreviewPreference, EmptyProtocolIsStoredAsNull) {
  TempDir dir;
  LivePreviewProjectPreference stored = store_live_preview_preference(dir.path(), "/w/app", false, 4000, "");
  EXPECT_FALSE(stored.tunnel_protocol);
  const Json doc = read_preferences(dir.path());
  const Json& member = doc["live_preview"]["projects"]["/w/app"];
  ASSERT_TRUE(member.contains("tunnel_protocol"));
  EXPECT_TRUE(member["tunnel_protocol"].is_null());
  // A blank that is not empty is a protocol like any other.
  EXPECT_EQ(store_live_preview_preference(dir.path(), "/w/app", false, 4000, " ").tunnel_protocol, " ");
}

TEST(LivePreviewPreference, StoreKeepsEveryOtherMemberInItsPlace) {
  TempDir dir;
  write_document(dir.path(), R"({
    "recent_terminal_launches": [{"command": "bash"}],
    "live_preview": {"note": 1, "projects": {"/a": {"enabled": true, "port": 1, "tunnel_protocol": null, "updated_at": 1},
                                             "/w/app": {"enabled": false, "port": 2, "tunnel_protocol": null, "updated_at": 2},
                                             "/z": "junk"}},
    "model_option_order": {"global": {}},
    "zzz": "kept"
  })");
  LivePreviewProjectPreference stored = store_live_preview_preference(dir.path(), "/w/app", true, 4000, "quic");
  LivePreviewProjectPreference added = store_live_preview_preference(dir.path(), "/new", false, 5000, std::nullopt);

  Json expected = Json::parse(R"({
    "recent_terminal_launches": [{"command": "bash"}],
    "live_preview": {"note": 1, "projects": {"/a": {"enabled": true, "port": 1, "tunnel_protocol": null, "updated_at": 1},
                                             "/w/app": {"enabled": true, "port": 4000, "tunnel_protocol": "quic", "updated_at": 0},
                                             "/z": "junk",
                                             "/new": {"enabled": false, "port": 5000, "tunnel_protocol": null, "updated_at": 0}}},
    "model_option_order": {"global": {}},
    "zzz": "kept"
  })");
  expected["live_preview"]["projects"]["/w/app"]["updated_at"] = stored.updated_at;
  expected["live_preview"]["projects"]["/new"]["updated_at"] = added.updated_at;
  EXPECT_EQ(read_preferences(dir.path()).dump(), expected.dump());
}

TEST(LivePreviewPreference, StoreReplacesLevelsThatAreNotObjects) {
  // (A file that does not parse is never written: see UpdatePreferences.)
  const char* documents[] = {"[1,2]", R"({"live_preview":5,"k":1})", R"({"live_preview":{"projects":[]},"k":1})"};
  for (const char* text : documents) {
    TempDir dir;
    write_document(dir.path(), text);
    LivePreviewProjectPreference stored = store_live_preview_preference(dir.path(), "/w", true, 3001, std::nullopt);
    EXPECT_EQ(read_live_preview_preference(dir.path(), "/w"), stored) << text;
    Json doc = read_preferences(dir.path());
    EXPECT_TRUE(doc["live_preview"]["projects"]["/w"].is_object()) << text;
  }
}

TEST(LivePreviewPreference, StoreCreatesThePrivateDataDir) {
  TempDir dir;
  const fs::path data_dir = dir.path() / "home" / ".quillvane";
  store_live_preview_preference(data_dir, "/w", true, 3001, std::nullopt);
  EXPECT_EQ(fs::status(data_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(read_live_preview_preference(data_dir, "/w").enabled);
}

}  // namespace
}  // namespace qv::preferences
