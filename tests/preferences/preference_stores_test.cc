// The preferences document's readers and stores: launch preferences, option
// value orders and recent project launches, and the one lock every
// read-change-write of the file takes.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"
#include "preferences/launch_prefs.h"
#include "preferences/live_preview_preference.h"
#include "preferences/model_option_order.h"
#include "preferences/preferences_file.h"
#include "preferences/recent_project_launches.h"
#include "support/as_another_user.h"
#include "support/temp_dir.h"

namespace qv::preferences {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test_support::TempDir;

void write_doc(const fs::path& dir, const std::string& text) {
  std::ofstream(dir / "preferences.json", std::ios::binary) << text;
}

std::string read_doc(const fs::path& dir) {
  std::ifstream in(dir / "preferences.json", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Json doc(const fs::path& dir) { return json::parse(read_doc(dir)).value_or(Json("unparsable")); }

std::string keys(const Json& object) {
  std::string out;
  for (auto it = object.begin(); it != object.end(); ++it) out += it.key() + ",";
  return out;
}

// ---- launch preferences ----

constexpr const char* kLaunchDoc = R"({
  "recent_project_launches": [
    7,
    {"id": "1", "agent_id": "other", "cwd": "C:/work/app", "launch_prefs": {"from": "other agent"}},
    {"id": "2", "agent_id": "claude", "cwd": "C:/work/app", "launch_prefs": {"from": "entry 2"}},
    {"id": "3", "agent_id": "claude", "cwd": "C:/work/app", "launch_prefs": {"from": "entry 3"}},
    {"id": "4", "agent_id": "claude", "cwd": "/bare"},
    {"id": "5", "agent_id": "claude", "cwd": "/null-prefs", "launch_prefs": null},
    {"id": "6", "agent_id": "Claude", "cwd": "/case", "launch_prefs": {"from": "upper"}}
  ],
  "launch_prefs": {"global": {"claude": {"from": "global"}, "gemini": [1, 2]}}
})";

TEST(LaunchPrefs, LookupTable) {
  TempDir dir;
  write_doc(dir.path(), kLaunchDoc);
  struct Case {
    const char* agent;
    std::optional<std::string_view> cwd;
    const char* expected;
  };
  const Case cases[] = {
      {"claude", "C:/work/app/", R"({"from":"entry 2"})"},   // first match, key normalised
      {"claude", "  C:/work/app//  ", R"({"from":"entry 2"})"},
      {"claude", "/bare", R"({})"},                           // matching entry without prefs: not the global
      {"claude", "/null-prefs", "null"},                      // any JSON kind, null included
      {"claude", std::nullopt, R"({"from":"global"})"},
      {"claude", "/nowhere", R"({"from":"global"})"},
      {"claude", "/case", R"({"from":"global"})"},           // agent ids are case-sensitive
      {"Claude", "/case", R"({"from":"upper"})"},
      {"gemini", std::nullopt, "[1,2]"},
      {"other", "C:/work/app", R"({"from":"other agent"})"},
      {"nobody", std::nullopt, "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::dump(lookup_launch_prefs(dir.path(), c.agent, c.cwd)), c.expected)
        << c.agent << " " << c.cwd.value_or("(none)");
  }
}

TEST(LaunchPrefs, MissingOrOddDocumentsGiveAnEmptyObject) {
  TempDir dir;
  EXPECT_EQ(lookup_launch_prefs(dir.path(), "claude", "/x"), Json::object());
  for (const char* text : {"[1]", "\xEF\xBB\xBF{}", R"({"launch_prefs":[]})", R"({"launch_prefs":{"global":5}})",
                           R"({"recent_project_launches":{"a":1}})"}) {
    write_doc(dir.path(), text);
    EXPECT_EQ(lookup_launch_prefs(dir.path(), "claude", "/x"), Json::object()) << text;
    EXPECT_EQ(lookup_launch_prefs(dir.path(), "claude", std::nullopt), Json::object()) << text;
  }
}

// ---- model option order ----

TEST(ModelOptionOrder, NothingStoredReadsAsEmpty) {
  TempDir dir;
  EXPECT_EQ(read_model_option_order(dir.path(), "global", std::nullopt), Json::object());
  EXPECT_EQ(read_model_option_order(dir.path(), "session", "s1"), Json::object());
}

TEST(ModelOptionOrder, StoreOverAnArrayDocumentReplacesIt) {
  TempDir dir;
  write_doc(dir.path(), "[1,2]");
  EXPECT_EQ(read_model_option_order(dir.path(), "global", std::nullopt), Json::object());
  EXPECT_EQ(json::dump(store_model_option_order(dir.path(), "global", std::nullopt, "m", {"a"})), R"({"m":["a"]})");
  EXPECT_EQ(json::dump(doc(dir.path())), R"({"model_option_order":{"global":{"m":["a"]}}})");
}

TEST(ModelOptionOrder, ValuesAreCleanedInOrder) {
  TempDir dir;
  EXPECT_EQ(json::dump(store_model_option_order(dir.path(), "global", std::nullopt, "m", {"b", "", "a", "b"})),
            R"({"m":["b","a"]})");
  std::vector<std::string> sixty;
  for (int i = 0; i < 60; ++i) sixty.push_back(std::string("v").append(std::to_string(i)));
  sixty.insert(sixty.begin() + 10, {"v0", "", "v1"});  // repeats and blanks do not count toward the 50
  Json stored = store_model_option_order(dir.path(), "global", std::nullopt, "n", sixty);
  ASSERT_EQ(stored["n"].size(), 50u);
  EXPECT_EQ(stored["n"][0], "v0");
  EXPECT_EQ(stored["n"][49], "v49");
  // Case and spaces count: nothing is trimmed or folded.
  EXPECT_EQ(json::dump(store_model_option_order(dir.path(), "global", std::nullopt, "c", {"A", "a", " a", "a"})["c"]),
            R"(["A","a"," a"])");
}

TEST(ModelOptionOrder, ScopesAndSessions) {
  TempDir dir;
  store_model_option_order(dir.path(), "global", std::nullopt, "model", {"x"});
  EXPECT_EQ(json::dump(store_model_option_order(dir.path(), "global", std::nullopt, "mode", {"y"})),
            R"({"model":["x"],"mode":["y"]})");  // the scope's whole map
  // Replaced in place, not moved to the end.
  EXPECT_EQ(json::dump(store_model_option_order(dir.path(), "global", std::nullopt, "model", {"z"})),
            R"({"model":["z"],"mode":["y"]})");

  store_model_option_order(dir.path(), "session", "s1", "model", {"s"});
  EXPECT_EQ(json::dump(read_model_option_order(dir.path(), "session", "s1")), R"({"model":["s"]})");

  // "session" without an id stores under the empty id.
  store_model_option_order(dir.path(), "session", std::nullopt, "model", {"e"});
  EXPECT_EQ(json::dump(read_model_option_order(dir.path(), "session", "")), R"({"model":["e"]})");
  EXPECT_EQ(read_model_option_order(dir.path(), "session", std::nullopt), Json::object());

  // Any other scope stores under sessions, and reads as nothing.
  EXPECT_EQ(json::dump(store_model_option_order(dir.path(), "Global", "s9", "model", {"o"})), R"({"model":["o"]})");
  EXPECT_EQ(read_model_option_order(dir.path(), "Global", "s9"), Json::object());
  EXPECT_EQ(json::dump(read_model_option_order(dir.path(), "session", "s9")), R"({"model":["o"]})");

  EXPECT_EQ(json::dump(doc(dir.path())["model_option_order"]),
            R"({"global":{"model":["z"],"mode":["y"]},"sessions":{"s1":{"model":["s"]},"":{"model":["e"]},)"
            R"("s9":{"model":["o"]}}})");
}

TEST(ModelOptionOrder, StoredValuesOfAnyKindReadBackAsStored) {
  TempDir dir;
  write_doc(dir.path(), R"({"model_option_order":{"global":[1],"sessions":{"s":"text"}}})");
  EXPECT_EQ(json::dump(read_model_option_order(dir.path(), "global", std::nullopt)), "[1]");
  EXPECT_EQ(json::dump(read_model_option_order(dir.path(), "session", "s")), R"("text")");
  // A store replaces levels that are not objects.
  EXPECT_EQ(json::dump(store_model_option_order(dir.path(), "global", std::nullopt, "m", {"a"})), R"({"m":["a"]})");
}

TEST(ModelOptionOrder, StoresKeepEveryOtherMemberInItsPlace) {
  TempDir dir;
  write_doc(dir.path(), R"({"recent_terminal_launches":[{"x":1}],"live_preview":{"projects":{}},"other":"kept"})");
  store_model_option_order(dir.path(), "global", std::nullopt, "m", {"a"});
  store_live_preview_preference(dir.path(), "/w", true, 0, std::nullopt);
  const Json after = doc(dir.path());
  EXPECT_EQ(keys(after), "recent_terminal_launches,live_preview,other,model_option_order,");
  EXPECT_EQ(json::dump(after["recent_terminal_launches"]), R"([{"x":1}])");
  EXPECT_EQ(after["other"], "kept");
  EXPECT_EQ(after["live_preview"]["projects"]["/w"]["port"], 0);
}

// ---- recent project launches ----

Json launch(int id, Json updated_at) {
  Json entry{{"id", std::to_string(id)}, {"cwd", "/p"}, {"agent_id", "a"}, {"agent_name", "A"}, {"extra", id}};
  if (!updated_at.is_null()) entry["updated_at"] = std::move(updated_at);
  return entry;
}

std::string ids(const std::vector<Json>& list) {
  std::string out;
  for (const Json& e : list) out += e["id"].get<std::string>() + ",";
  return out;
}

TEST(RecentProjectLaunches, NewestTwentyOfTheCompleteEntries) {
  TempDir dir;
  Json launches = Json::array();
  for (int i = 0; i < 25; ++i) launches.push_back(launch(i, i));
  Json incomplete = launch(99, 1000);
  incomplete.erase("agent_name");
  launches.push_back(incomplete);
  launches.push_back("not an object");
  write_doc(dir.path(), json::dump(Json{{"recent_project_launches", launches}}));
  auto read = read_recent_project_launches(dir.path());
  ASSERT_EQ(read.list.size(), 20u);
  EXPECT_EQ(ids(read.list), "24,23,22,21,20,19,18,17,16,15,14,13,12,11,10,9,8,7,6,5,");
  EXPECT_EQ(read.list[0]["extra"], 24);  // copied whole
}

TEST(RecentProjectLaunches, SortKeyRules) {
  TempDir dir;
  Json launches = Json::array({launch(1, 5), launch(2, 1.5), launch(3, nullptr), launch(4, "9"), launch(5, 5),
                               launch(6, -3), launch(7, Json::parse("9223372036854775808")), launch(8, 0)});
  write_doc(dir.path(), json::dump(Json{{"recent_project_launches", launches}}));
  // Equal keys keep their file order; 1.5, missing, text and too large all count as 0.
  EXPECT_EQ(ids(read_recent_project_launches(dir.path()).list), "1,5,2,3,4,7,8,6,");
}

TEST(RecentProjectLaunches, EmptyWithoutADataDirectoryOrADocument) {
  TempDir dir;
  EXPECT_TRUE(read_recent_project_launches(dir.path()).list.empty());
  write_doc(dir.path(), R"({"recent_project_launches":[)" + json::dump(launch(1, 1)) + "]}");
  EXPECT_EQ(read_recent_project_launches(dir.path()).list.size(), 1u);

  const fs::path before = fs::current_path();
  fs::current_path(dir.path());  // a preferences.json in the current folder is not read
  EXPECT_TRUE(read_recent_project_launches(std::nullopt).list.empty());
  fs::current_path(before);

  for (const char* text : {"[]", "garbage", R"({"recent_project_launches":{}})"}) {
    write_doc(dir.path(), text);
    EXPECT_TRUE(read_recent_project_launches(dir.path()).list.empty()) << text;
  }
}

// ---- the file's one lock ----

TEST(UpdatePreferences, ConcurrentStoresOfDifferentMembersLoseNone) {
  TempDir dir("/dev/shm");  // in memory where there is one: a thousand synced writes are slow on disk
  constexpr int kStores = 500;
  std::thread orders([&] {
    for (int i = 0; i < kStores; ++i) {
      const std::string member = std::string("m").append(std::to_string(i));
      store_model_option_order(dir.path(), "global", std::nullopt, member, {"v"});
    }
  });
  std::thread previews([&] {
    for (int i = 0; i < kStores; ++i) {
      store_live_preview_preference(dir.path(), "/p" + std::to_string(i), true, 1000, std::nullopt);
    }
  });
  orders.join();
  previews.join();
  const Json after = doc(dir.path());
  EXPECT_EQ(after["model_option_order"]["global"].size(), static_cast<std::size_t>(kStores));
  EXPECT_EQ(after["live_preview"]["projects"].size(), static_cast<std::size_t>(kStores));
}

TEST(UpdatePreferences, AFileThatCannotBeReadIsNeverWritten) {
  const char* unreadable[] = {"{\"a\":1", "\xEF\xBB\xBF{}", "{\"a\":\"\xC3\x28\"}", "{} x"};
  for (const char* text : unreadable) {
    TempDir dir;
    write_doc(dir.path(), text);
    bool called = false;
    EXPECT_FALSE(update_preferences(dir.path(), [&](Json&) { return called = true; })) << text;
    EXPECT_FALSE(called);
    // The stores still answer with what they would have stored.
    EXPECT_EQ(json::dump(store_model_option_order(dir.path(), "global", std::nullopt, "m", {"a"})), R"({"m":["a"]})");
    EXPECT_TRUE(store_live_preview_preference(dir.path(), "/w", true, 0, std::nullopt).enabled);
    EXPECT_EQ(read_doc(dir.path()), text);
  }

  // A folder where the file should be cannot be read either.
  TempDir dir;
  fs::create_directory(dir.path() / "preferences.json");
  EXPECT_FALSE(update_preferences(dir.path(), [](Json&) { return true; }));
  EXPECT_TRUE(fs::is_directory(dir.path() / "preferences.json"));
}

TEST(UpdatePreferences, UnreadableForPermissionsIsNeverWritten) {
  TempDir dir;
  write_doc(dir.path(), R"({"keep":1})");
  // Only the file's own rights stand in the way: the folder lets anyone in
  // and replace its files, so a write that should not happen would.
  fs::permissions(dir.path(), fs::perms::all);
  ::chmod((dir.path() / "preferences.json").c_str(), 0);
  bool updated = true;
  {
    test_support::AsAnotherUser user;  // binds root too, as CI runs
    ASSERT_TRUE(user.binding());
    updated = update_preferences(dir.path(), [](Json& d) {
      d["lost"] = true;
      return true;
    });
  }
  EXPECT_FALSE(updated);
  ::chmod((dir.path() / "preferences.json").c_str(), 0600);
  EXPECT_EQ(read_doc(dir.path()), R"({"keep":1})");
}

TEST(UpdatePreferences, MissingFileOrOtherRootStartsFresh) {
  for (const char* text : {static_cast<const char*>(nullptr), "[1]", "\"text\"", "null"}) {
    TempDir dir;
    if (text) write_doc(dir.path(), text);
    Json seen;
    EXPECT_TRUE(update_preferences(dir.path(), [&](Json& d) {
      seen = d;
      d["k"] = 1;
      return true;
    }));
    EXPECT_EQ(seen, Json::object());
    EXPECT_EQ(json::dump(doc(dir.path())), R"({"k":1})");
  }
  // A change that declines leaves no file behind.
  TempDir dir;
  EXPECT_TRUE(update_preferences(dir.path(), [](Json&) { return false; }));
  EXPECT_FALSE(fs::exists(dir.path() / "preferences.json"));
}

}  // namespace
}  // namespace qv::preferences
