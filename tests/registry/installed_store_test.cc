#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "json/writer.h"
#include "registry/agent_removal.h"
#include "registry/installed_store.h"
#include "registry/registry_fixture.h"

namespace qv::registry::testing {
namespace {

using json::Json;

class InstalledStoreTest : public RegistryTest {
 protected:
  fs::path store() const { return data() / "installed-agents.json"; }
};

TEST_F(InstalledStoreTest, NoFileAndEmptyStore) {
  EXPECT_TRUE(load_installed_store(data_dir()).agents.empty());
  EXPECT_TRUE(list_installed_agent_infos(data_dir()).empty());
  ASSERT_TRUE(save_installed_store(data_dir(), {}));
  EXPECT_EQ(read_text(store()), "{\n  \"agents\": []\n}");
  struct stat st {};
  ASSERT_EQ(::stat(store().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  write_text(store(), " {} \n");
  EXPECT_TRUE(read_installed_store(data_dir()).has_value());
  EXPECT_EQ(installed_store_path(std::nullopt), fs::path("./installed-agents.json"));
}

TEST_F(InstalledStoreTest, SavedLayoutNineKeysInOrder) {
  InstalledFile file;
  file.agents.push_back({.id = "kimi", .name = "Kimi \"CLI\"\n\x01", .version = "1.0", .install_dir = "/d",
                         .cmd_abs = "/d/kimi", .args = {"acp"}, .env = {{"B", "2"}, {"A", "1"}},
                         .installed_at = -5});
  ASSERT_TRUE(save_installed_store(data_dir(), file));
  EXPECT_EQ(read_text(store()),
            "{\n"
            "  \"agents\": [\n"
            "    {\n"
            "      \"id\": \"kimi\",\n"
            "      \"registry_id\": \"kimi\",\n"
            "      \"name\": \"Kimi \\\"CLI\\\"\\n\\u0001\",\n"
            "      \"version\": \"1.0\",\n"
            "      \"install_dir\": \"/d\",\n"
            "      \"cmd_abs\": \"/d/kimi\",\n"
            "      \"args\": [\n"
            "        \"acp\"\n"
            "      ],\n"
            "      \"env\": {\n"
            "        \"A\": \"1\",\n"
            "        \"B\": \"2\"\n"
            "      },\n"
            "      \"installed_at\": -5\n"
            "    }\n"
            "  ]\n"
            "}");
  auto read = read_installed_store(data_dir());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->agents.at(0).env.begin()->first, "A");
  EXPECT_EQ(read->agents.at(0).installed_at, -5);
}

TEST_F(InstalledStoreTest, ReadingRules) {
  struct Row {
    const char* name;
    std::string text;
    int agents;  // -1: unreadable
  };
  const Row rows[] = {
      {"empty object", "{}", 0},
      {"minimal entry", R"({"agents":[{"id":"a","name":"A"}]})", 1},
      {"unknown keys skipped", R"({"x":1,"agents":[{"id":"a","name":"A","extra":{"y":[]}}]})", 1},
      {"env repeated key", R"({"agents":[{"id":"a","name":"A","env":{"K":"1","K":"2"}}]})", 1},
      {"no name", R"({"agents":[{"id":"a"}]})", -1},
      {"no id", R"({"agents":[{"name":"A"}]})", -1},
      {"null version", R"({"agents":[{"id":"a","name":"A","version":null}]})", -1},
      {"installed_at float", R"({"agents":[{"id":"a","name":"A","installed_at":1.0}]})", -1},
      {"installed_at too big", R"({"agents":[{"id":"a","name":"A","installed_at":9223372036854775808}]})", -1},
      {"args not strings", R"({"agents":[{"id":"a","name":"A","args":[1]}]})", -1},
      {"env not strings", R"({"agents":[{"id":"a","name":"A","env":{"K":1}}]})", -1},
      {"repeated key in entry", R"({"agents":[{"id":"a","name":"A","id":"b"}]})", -1},
      {"repeated top-level key", R"({"agents":[],"agents":[]})", -1},
      {"one bad entry of two", R"({"agents":[{"id":"a","name":"A"},{"id":"b"}]})", -1},
      {"byte-order mark", "\xEF\xBB\xBF{}", -1},
      {"trailing text", "{} x", -1},
      {"not UTF-8", "{\"agents\":[{\"id\":\"\xff\",\"name\":\"A\"}]}", -1},
  };
  for (const Row& row : rows) {
    write_text(store(), row.text);
    auto read = read_installed_store(data_dir());
    if (row.agents < 0) {
      ASSERT_FALSE(read) << row.name;
      EXPECT_EQ(read.error(), "installed store unreadable");
      EXPECT_TRUE(load_installed_store(data_dir()).agents.empty()) << row.name;
    } else {
      ASSERT_TRUE(read) << row.name;
      EXPECT_EQ(static_cast<int>(read->agents.size()), row.agents) << row.name;
    }
  }
  write_text(store(), R"({"agents":[{"id":"a","name":"A","env":{"K":"1","K":"2"}}]})");
  EXPECT_EQ(load_installed_store(data_dir()).agents.at(0).env.at("K"), "2");
}

TEST_F(InstalledStoreTest, RegistryIdRule) {
  write_text(store(), R"({"agents":[{"id":"a","name":"A","zz":1},{"id":"","name":"E"}]})");
  EXPECT_EQ(load_installed_store(data_dir()).agents.at(0).registry_id, "");
  EXPECT_EQ(load_installed_agents(data_dir()).at(0).registry_id, "a");
  EXPECT_EQ(load_installed_agents(data_dir()).at(1).registry_id, "");
  ASSERT_TRUE(update_installed_store(data_dir(), [](InstalledFile&) -> std::expected<bool, std::string> { return true; }));
  const std::string saved = read_text(store());
  EXPECT_NE(saved.find("\"registry_id\": \"a\""), std::string::npos);
  EXPECT_EQ(saved.find("zz"), std::string::npos);
}

TEST_F(InstalledStoreTest, AgentInfos) {
  InstalledFile file;
  file.agents.push_back({.id = "kimi", .name = "Kimi", .version = "1"});
  file.agents.push_back({.id = "Kimi", .name = "Other", .cmd_abs = "/does/not/exist"});
  ASSERT_TRUE(save_installed_store(data_dir(), file));
  auto infos = list_installed_agent_infos(data_dir());
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(json::dump(infos[0]),
            R"({"id":"kimi","name":"Kimi","available":true,"version":"1","launch_modes":[{"id":"god","name":"God mode","description":"No permissions check"}]})");
  EXPECT_EQ(json::dump(infos[1]), R"({"id":"Kimi","name":"Other","available":true,"version":""})");
}

TEST_F(InstalledStoreTest, UnreadableStoreIsNeverOverwritten) {
  const std::string bad = R"({"agents":[{"id":"a","name":"A"},{"id":"b"}]})";
  write_text(store(), bad);
  bool called = false;
  auto updated = update_installed_store(data_dir(), [&](InstalledFile&) -> std::expected<bool, std::string> {
    called = true;
    return true;
  });
  EXPECT_EQ(updated.error(), "installed store unreadable");
  EXPECT_FALSE(called);
  EXPECT_EQ(uninstall_agent(data_dir(), "a").error(), "installed store unreadable");
  EXPECT_EQ(read_text(store()), bad);
}

TEST_F(InstalledStoreTest, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto done = update_installed_store(data_dir(), [&](InstalledFile& file) -> std::expected<bool, std::string> {
          file.agents.push_back({.id = std::to_string(t) + "-" + std::to_string(i), .name = "n"});
          return true;
        });
        ASSERT_TRUE(done) << done.error();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(load_installed_store(data_dir()).agents.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& entry : fs::directory_iterator(data())) {
    EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
  }
}

}  // namespace
}  // namespace qv::registry::testing
