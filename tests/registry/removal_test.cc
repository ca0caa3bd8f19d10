#include <gtest/gtest.h>

#include "registry/agent_folder.h"
#include "registry/agent_removal.h"
#include "registry/installed_store.h"
#include "registry/registry_fixture.h"

namespace qv::registry::testing {
namespace {

class AgentRemovalTest : public RegistryTest {
 protected:
  fs::path agent(const std::string& id) const { return data() / "agents" / id; }
};

TEST_F(AgentRemovalTest, GuardTable) {
  write_text(agent("kimi") / "1.0/bin/kimi", "k");
  write_text(agent("kimi") / "2.0/file", "f");
  write_text(agent("other") / "1.0/file", "o");
  write_text(home() / "outside/file", "o");
  write_text(data() / "x", "canary");
  fs::create_symlink(home() / "outside", agent("kimi") / "link-out");
  fs::create_symlink(agent("kimi"), home() / "kimi-link");
  struct Row {
    const char* name;
    std::string id;
    fs::path target;
    Removal expected;
  };
  const Row rows[] = {
      {"version folder", "kimi", agent("kimi") / "1.0", Removal::removed},
      {"already gone", "kimi", agent("kimi") / "1.0", Removal::absent},
      {"through an outward link", "kimi", agent("kimi") / "link-out" / "file", Removal::outside},
      {"link removed as a link", "kimi", agent("kimi") / "link-out", Removal::removed},
      {"trailing slash", "kimi", (agent("kimi") / "2.0").string() + "/", Removal::removed},
      {"the agent folder itself", "kimi", agent("kimi"), Removal::outside},
      {"climbs out", "kimi", agent("kimi") / "../../x", Removal::outside},
      {"another agent", "kimi", agent("other") / "1.0", Removal::outside},
      {"npm's shared folder", "kimi", home() / "outside", Removal::outside},
      {"id that climbs", "..", data() / "x", Removal::outside},
      {"empty id", "", agent("kimi") / "2.0", Removal::outside},
      {"empty target", "kimi", fs::path(), Removal::outside},
      {"through a link into the folder", "kimi", home() / "kimi-link" / "missing", Removal::absent},
  };
  for (const Row& row : rows) {
    auto removed = remove_inside_agent_folder(data_dir(), row.id, row.target);
    ASSERT_TRUE(removed) << row.name << ": " << removed.error();
    EXPECT_EQ(*removed, row.expected) << row.name;
  }
  EXPECT_EQ(read_text(home() / "outside/file"), "o");
  EXPECT_EQ(read_text(data() / "x"), "canary");
  EXPECT_EQ(read_text(agent("other") / "1.0/file"), "o");
  EXPECT_TRUE(fs::is_directory(agent("kimi")));
  EXPECT_FALSE(fs::exists(agent("kimi") / "2.0"));
}

TEST_F(AgentRemovalTest, UninstallAgent) {
  write_text(agent("kimi") / "1.0/kimi", "k");
  write_text(home() / "npm/bin/kilo", "shared");
  write_text(home() / "npm/bin/other-tool", "shared");
  InstalledFile file;
  file.agents = {{.id = "kimi", .name = "K", .install_dir = agent("kimi").string() + "/1.0"},
                 {.id = "kilo", .name = "L", .install_dir = (home() / "npm/bin").string()},
                 {.id = "kimi", .name = "second", .install_dir = "/"},
                 {.id = "gone", .name = "G", .install_dir = (agent("gone") / "1.0").string()},
                 {.id = "bare", .name = "B"}};
  ASSERT_TRUE(save_installed_store(data_dir(), file));

  EXPECT_EQ(uninstall_agent(data_dir(), "nobody").error(), "Agent nobody is not installed");
  EXPECT_EQ(uninstall_agent(data_dir(), "").error(), "Agent  is not installed");
  ASSERT_TRUE(uninstall_agent(data_dir(), "kimi"));  // both entries go; only the first one's folder
  EXPECT_FALSE(fs::exists(agent("kimi") / "1.0"));
  ASSERT_TRUE(uninstall_agent(data_dir(), "kilo"));  // npm's shared folder stays
  EXPECT_EQ(read_text(home() / "npm/bin/other-tool"), "shared");
  ASSERT_TRUE(uninstall_agent(data_dir(), "gone"));
  ASSERT_TRUE(uninstall_agent(data_dir(), "bare"));
  EXPECT_TRUE(load_installed_store(data_dir()).agents.empty());
}

}  // namespace
}  // namespace qv::registry::testing
