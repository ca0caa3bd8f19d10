// Folders that unfinished installs leave in the agents' folders, swept at
// start-up: those and nothing else.
#include "registry/stale_folders.h"

#include <gtest/gtest.h>

#include "registry/installed_store.h"
#include "registry/registry_fixture.h"

namespace qv::registry::testing {
namespace {

TEST(StaleFolderName, OnlyTheTwoFormsWithDigits) {
  struct Row {
    const char* name;
    bool stale;
  };
  for (Row row : {Row{".tmp-1700000000000", true}, Row{".old-5", true}, Row{".tmp-", false}, Row{".old-", false},
                  Row{".tmp-12a", false}, Row{".tmp-1-2", false}, Row{"tmp-5", false}, Row{".TMP-5", false},
                  Row{".new-5", false}, Row{"1.0", false}, Row{" .tmp-5", false}}) {
    EXPECT_EQ(is_stale_folder_name(row.name), row.stale) << row.name;
  }
}

class StaleFolderSweep : public RegistryTest {};

TEST_F(StaleFolderSweep, RemovesLeftoversInsideAgentFoldersAndNothingElse) {
  const fs::path agents = data() / "agents";
  // What goes: staging and set-aside folders, with whatever they hold.
  write_text(agents / "kimi" / ".tmp-1700000000000" / "agent.tar.gz", "half a download");
  write_text(agents / "kimi" / ".tmp-1700000000000" / "bin" / "kimi", "half unpacked");
  write_text(agents / "goose" / ".old-1700000000001" / "goose", "replaced version");
  // What stays.
  write_text(agents / "kimi" / "1.0" / "kimi", "installed");
  write_text(agents / "kimi" / ".tmp-notes" / "x", "not a staging name");
  write_text(agents / "kimi" / ".tmp-42", "a file, not a folder");
  write_text(agents / ".tmp-7" / "x", "not inside an agent's folder");
  write_text(data() / ".tmp-8" / "x", "not under agents");
  write_text(home() / "elsewhere" / ".tmp-9" / "keep", "outside the data directory");
  fs::create_directory_symlink(home() / "elsewhere" / ".tmp-9", agents / "kimi" / ".tmp-10");
  fs::create_directory_symlink(home() / "elsewhere", agents / "linked-agent");
  const auto before = tree_state(home());

  EXPECT_EQ(sweep_stale_agent_folders(data_dir()), 2u);
  auto expected = before;
  std::erase_if(expected, [](const auto& item) {
    return item.first.starts_with(".quillvane/agents/kimi/.tmp-1700000000000") ||
           item.first.starts_with(".quillvane/agents/goose/.old-1700000000001");
  });
  EXPECT_EQ(tree_state(home()), expected);
  EXPECT_TRUE(fs::is_directory(agents / "goose"));

  // Nothing left to sweep; no agents folder at all is fine too.
  EXPECT_EQ(sweep_stale_agent_folders(data_dir()), 0u);
  fs::remove_all(agents);
  EXPECT_EQ(sweep_stale_agent_folders(data_dir()), 0u);
}

// A reinstall of the same version moves the installed folder aside, then
// renames the new one into place. Stopped between the two, the ".old-" copy
// is all there is of the version the record names: it goes back.
TEST_F(StaleFolderSweep, PutsBackTheOnlyCopyOfARecordedVersion) {
  const fs::path kimi = data() / "agents" / "kimi";
  const fs::path goose = data() / "agents" / "goose";
  write_text(kimi / ".old-1700000000001" / "kimi", "older copy");
  write_text(kimi / ".old-1700000000009" / "kimi", "the installed version");
  write_text(kimi / ".tmp-1700000000010" / "kimi", "the replacement, never renamed");
  // Another agent's copy of a version that is still in place goes as before.
  write_text(goose / "2.0" / "goose", "installed");
  write_text(goose / ".old-1700000000002" / "goose", "replaced version");
  InstalledFile file;
  for (auto [id, dir] : {std::pair{"kimi", kimi / "1.0"}, std::pair{"goose", goose / "2.0"}}) {
    file.agents.push_back(InstalledAgent{.id = id, .name = id, .version = dir.filename().string(),
                                         .install_dir = dir.string(), .cmd_abs = (dir / id).string()});
  }
  ASSERT_TRUE(save_installed_store(data_dir(), file));

  EXPECT_EQ(sweep_stale_agent_folders(data_dir()), 3u);
  EXPECT_EQ(read_text(kimi / "1.0" / "kimi"), "the installed version");
  EXPECT_EQ(read_text(goose / "2.0" / "goose"), "installed");
  for (const fs::path& gone : {kimi / ".old-1700000000001", kimi / ".old-1700000000009", kimi / ".tmp-1700000000010",
                               goose / ".old-1700000000002"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }

  // Records that cannot be read could name any version: every copy stays.
  fs::remove_all(kimi / "1.0");
  write_text(kimi / ".old-1700000000011" / "kimi", "the installed version");
  write_text(installed_store_path(data_dir()), "{not json");
  EXPECT_EQ(sweep_stale_agent_folders(data_dir()), 0u);
  EXPECT_EQ(read_text(kimi / ".old-1700000000011" / "kimi"), "the installed version");
}

}  // namespace
}  // namespace qv::registry::testing
