#include "acp/spawn_command.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "acp/agent_command.h"
#include "support/scoped_env.h"

namespace qv::acp {
namespace {

namespace fs = std::filesystem;

class SearchPath : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qv-acp-spawn-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
    fs::create_directories(root_ / "b" / "tool.d");
    write(root_ / "a" / "tool", 0644);   // not executable
    write(root_ / "b" / "tool", 0755);
    write(root_ / "b" / "other", 0700);
    fs::create_directories(root_ / "a" / "dir");
  }
  void TearDown() override {
    fs::remove_all(root_);
  }
  static void write(const fs::path& p, int mode) {
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), static_cast<mode_t>(mode));
  }
  std::string dir(const char* name) const { return (root_ / name).string(); }

  fs::path root_;
  // Put back as it was after each test.
  test_support::ScopedEnv path_{"PATH", ::getenv("PATH")};
};

TEST_F(SearchPath, FindsFirstExecutableInOrder) {
  std::string search = ":" + dir("a") + "::" + dir("b") + "/";
  EXPECT_EQ(search_path_dirs("tool", search), dir("b") + "/tool");
  EXPECT_EQ(search_path_dirs("other", search), dir("b") + "/other");
  EXPECT_EQ(search_path_dirs("dir", search), std::nullopt);  // a directory never counts
  EXPECT_EQ(search_path_dirs("missing", search), std::nullopt);
  EXPECT_EQ(search_path_dirs("tool", ""), std::nullopt);
}

TEST_F(SearchPath, NameWithSlashIsCheckedInPlace) {
  std::string search = dir("b");
  EXPECT_EQ(search_path_dirs(dir("b") + "/tool", search), dir("b") + "/tool");
  EXPECT_EQ(search_path_dirs(dir("a") + "/tool", search), std::nullopt);
  EXPECT_EQ(search_path_dirs("./tool", search), std::nullopt);
}

TEST_F(SearchPath, ResolveSpawnCommand) {
  path_.set(dir("a") + ":" + dir("b"));
  SpawnCommand found = resolve_spawn_command({"tool", "--x", "y"});
  EXPECT_EQ(found.program, dir("b") + "/tool");
  EXPECT_EQ(found.args, (std::vector<std::string>{"--x", "y"}));
  EXPECT_EQ(resolve_spawn_command({"missing"}).program, "missing");
  EXPECT_EQ(resolve_spawn_command({"rel/tool"}).program, "rel/tool");
  path_.set(nullptr);
  EXPECT_EQ(resolve_spawn_command({"tool"}).program, "tool");
}

TEST_F(SearchPath, AgentCommandPathAndEnvironment) {
  path_.set(dir("a") + ":" + dir("b"));
  const std::string daemon_path = dir("a") + ":" + dir("b");

  // A bare name keeps the inherited PATH, and is found through it.
  proc::Command bare = build_agent_command({"tool", "acp"}, "/work", {{"PATH", "/evil"}, {"path", "low"}, {"K", "1"}, {"K", "2"}});
  EXPECT_EQ(bare.argv, (std::vector<std::string>{dir("b") + "/tool", "acp"}));
  EXPECT_EQ(bare.cwd, "/work");
  ASSERT_TRUE(bare.env);
  EXPECT_EQ(bare.env->get("PATH"), daemon_path);  // an entry named exactly PATH is ignored
  EXPECT_EQ(bare.env->get("path"), "low");
  EXPECT_EQ(bare.env->get("K"), "2");
  EXPECT_EQ(bare.in, proc::Stdio::pipe);
  EXPECT_EQ(bare.out, proc::Stdio::pipe);
  EXPECT_EQ(bare.err, proc::Stdio::pipe);

  // A directory part goes first on the child's PATH, as written.
  proc::Command full = build_agent_command({dir("b") + "/tool"}, ".", {});
  EXPECT_EQ(full.env->get("PATH"), dir("b") + ":" + daemon_path);
  proc::Command relative = build_agent_command({"bin/agent"}, ".", {});
  EXPECT_EQ(relative.argv.front(), "bin/agent");
  EXPECT_EQ(relative.env->get("PATH"), "bin:" + daemon_path);

  path_.set("");
  EXPECT_EQ(build_agent_command({"bin/agent"}, ".", {}).env->get("PATH"), "bin");
  path_.set(nullptr);
  EXPECT_EQ(build_agent_command({"bin/agent"}, ".", {}).env->get("PATH"), "bin");
}

}  // namespace
}  // namespace qv::acp
