#include "terminal/launch_options.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "core/files.h"
#include "json/json.h"
#include "json/writer.h"
#include "terminal/recent_launches.h"
#include "terminal/siphash.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::terminal {
namespace {

using json::Json;
using test_support::ScopedEnv;
using test_support::TempDir;
namespace fs = std::filesystem;

void make_executable(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  ::chmod(path.c_str(), 0755);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(RecentLaunchId, IsSipHash13OfTheLaunchKey) {
  EXPECT_EQ(recent_launch_option_id(launch_dedup_key("cmd.exe", {})), "recent-655b31d1c0ef87cf");
  // Cross-checked with an independent SipHash-1-3 (zero keys) over 00 01 02 ...
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash13(bytes), 0xead411e67ebe2eeaULL);
  for (int i = 8; i < 15; ++i) bytes.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash13(bytes), 0xf30eb725bb91c9eaULL);
}

TEST(LaunchDedupKey, TrimsTheCommandAndKeepsArgumentBoundaries) {
  EXPECT_EQ(launch_dedup_key(std::nullopt, {}), std::string(1, '\0'));
  EXPECT_EQ(launch_dedup_key(std::string("  \u00a0"), {}), launch_dedup_key(std::nullopt, {}));
  EXPECT_EQ(launch_dedup_key(std::string(" npm "), {"run", "dev"}), std::string("npm\0run\0dev", 11));
  EXPECT_NE(launch_dedup_key(std::string("x"), {"a b"}), launch_dedup_key(std::string("x"), {"a", "b"}));
}

class LaunchOptionsTest : public ::testing::Test {
 protected:
  LaunchOptionsTest() : path_env("PATH", (bin1.path().string() + ":" + bin2.path().string())) {}

  std::vector<TerminalLaunchOption> build() { return build_terminal_launch_options(cache, data.path()); }
  Json build_json() {
    Json out = Json::array();
    for (const auto& o : build()) out.push_back(protocol::terminal_launch_option_to_json(o));
    return out;
  }
  fs::path prefs() const { return data.path() / "preferences.json"; }

  TempDir bin1, bin2, data;
  ScopedEnv path_env;
  LaunchCache cache;
};

TEST_F(LaunchOptionsTest, WithNothingFoundOnlyTheShellIsOffered) {
  EXPECT_EQ(json::dump(build_json()),
            R"([{"id":"shell","label":"Shell","command":null,"args":[],"working_dir_mode":"selected",)"
            R"("source":"shell","platform":["linux"],"available":true}])");
}

TEST_F(LaunchOptionsTest, FindsAgentProgramsInPathOrderAndOnlyAfterARescan) {
  make_executable(bin2.path() / "claude");
  make_executable(bin1.path() / "codex");
  fs::create_directory(bin1.path() / "gemini");  // a folder is no program
  std::ofstream(bin1.path() / "aider") << "not executable";
  auto options = build();
  ASSERT_EQ(options.size(), 3u);
  EXPECT_EQ(options[1].id, "claude");
  EXPECT_EQ(options[1].command, (bin2.path() / "claude").string());
  EXPECT_EQ(options[1].source, protocol::TerminalSource::Discovered);
  EXPECT_EQ(options[2].id, "codex");

  make_executable(bin2.path() / "opencode");
  make_executable(bin1.path() / "claude");  // earlier on PATH now
  EXPECT_EQ(build().size(), 3u);            // the cache holds until a rescan
  rescan_terminal_launchers(cache);
  options = build();
  ASSERT_EQ(options.size(), 4u);
  EXPECT_EQ(options[1].id, "opencode");
  EXPECT_EQ(options[2].command, (bin1.path() / "claude").string());
}

TEST_F(LaunchOptionsTest, RecentLaunchesMarkMatchingOptionsOrBecomeOptions) {
  make_executable(bin1.path() / "claude");
  make_executable(bin1.path() / "aider");
  const std::string claude = (bin1.path() / "claude").string();
  const std::string tool = (bin2.path() / "tool").string();
  make_executable(tool);

  record_recent_terminal_launch(data.path(), std::nullopt, {}, "sh", 1000);
  record_recent_terminal_launch(data.path(), std::nullopt, {}, "sh", 2000);
  record_recent_terminal_launch(data.path(), claude, {}, "claude", 3000);
  record_recent_terminal_launch(data.path(), std::string("npm run dev"), {}, std::nullopt, 4000);
  record_recent_terminal_launch(data.path(), tool, {"-a", "b c"}, std::nullopt, 5000);

  auto options = build();
  std::vector<std::string> ids;
  for (const auto& o : options) ids.push_back(o.id);
  const std::string npm_id = recent_launch_option_id(launch_dedup_key(std::string("npm run dev"), {}));
  const std::string tool_id = recent_launch_option_id(launch_dedup_key(tool, {"-a", "b c"}));
  EXPECT_EQ(ids, (std::vector<std::string>{"shell", tool_id, npm_id, "claude", "aider"}));

  EXPECT_EQ(options[0].use_count, 2u);  // the shell stays first and stays "shell"
  EXPECT_EQ(options[0].last_used_at, 2000);
  EXPECT_EQ(options[0].source, protocol::TerminalSource::Shell);

  EXPECT_EQ(options[1].label, "tool -a b c");
  EXPECT_TRUE(options[1].available);  // an absolute path of an executable file
  EXPECT_EQ(options[1].source, protocol::TerminalSource::Recent);
  EXPECT_EQ(options[2].label, "npm run dev");
  EXPECT_FALSE(options[2].available);  // relative: cannot be checked
  EXPECT_EQ(options[3].source, protocol::TerminalSource::Recent);  // discovered, then used
  EXPECT_EQ(options[3].use_count, 1u);
  EXPECT_EQ(options[3].last_used_at, 3000);
  EXPECT_FALSE(options[4].last_used_at);
}

TEST_F(LaunchOptionsTest, RecordingKeepsTwentyNewestFirstAndOtherKeysInPlace) {
  fs::create_directories(data.path());
  core::atomic_write(prefs(), R"({"recent_project_launches":[1],"recent_terminal_launches":[],"live_preview":{}})");
  for (int i = 0; i < 21; ++i) record_recent_terminal_launch(data.path(), "cmd" + std::to_string(i), {}, std::nullopt, 100 + i);
  record_recent_terminal_launch(data.path(), std::string("cmd20"), {}, std::string("L"), 50);  // older clock, same launch
  Json doc = Json::parse(read_text(prefs()));
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"recent_project_launches", "recent_terminal_launches", "live_preview"}));
  auto recent = read_recent_terminal_launches(data.path());
  ASSERT_EQ(recent.size(), 20u);
  EXPECT_EQ(recent.front().command, "cmd19");  // sorted by time: the re-recorded cmd20 went to the back
  EXPECT_EQ(recent.back().command, "cmd20");
  EXPECT_EQ(recent.back().use_count, 2u);
  EXPECT_EQ(recent.back().label, "L");
  EXPECT_EQ(json::dump(protocol::recent_launch_to_json(recent.front())),
            R"({"command":"cmd19","args":[],"label":null,"last_used_at":119,"use_count":1})");
  for (const auto& r : recent) EXPECT_NE(r.command, "cmd0");  // the 21st pushed the oldest out
}

TEST_F(LaunchOptionsTest, UnusableEntriesAreSkippedAndUnreadableFilesLeftAlone) {
  fs::create_directories(data.path());
  const std::string odd = R"({"recent_terminal_launches":[{"command":"a","last_used_at":5},)"
                          R"({"command":"b","last_used_at":6,"use_count":"x"},)"
                          R"({"command":"c","last_used_at":7,"use_count":3},7]})";
  core::atomic_write(prefs(), odd);
  auto recent = read_recent_terminal_launches(data.path());
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].command, "c");
  record_recent_terminal_launch(data.path(), std::string("a"), {}, std::nullopt, 10);
  recent = read_recent_terminal_launches(data.path());
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].command, "a");
  EXPECT_EQ(recent[0].use_count, 1u);  // the entry without a count was not counted

  // A root that is not an object starts afresh.
  core::atomic_write(prefs(), "[]");
  record_recent_terminal_launch(data.path(), std::string("x"), {}, std::nullopt, 10);
  EXPECT_EQ(Json::parse(read_text(prefs())).size(), 1u);

  // A corrupt file still yields the shell and is never written over.
  make_executable(bin1.path() / "gemini");
  const std::string corrupt = R"({"recent_terminal_launches": [)";
  core::atomic_write(prefs(), corrupt);
  record_recent_terminal_launch(data.path(), std::string("y"), {}, std::nullopt, 10);
  EXPECT_EQ(read_text(prefs()), corrupt);
  auto options = build();
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[1].id, "gemini");
}

}  // namespace
}  // namespace qv::terminal
