// `quillvane run --local` driven by two Node test phones
// (tests/local/held_git_phone.mjs): one phone's session starts wait in git
// for a slow folder while another phone drives its own session.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "local/test_devices.h"
#include "pairing/pairing_store.h"
#include "support/held_git.h"
#include "support/node_script.h"
#include "support/temp_dir.h"

namespace qv::local {
namespace {

std::string git_work_tree(const std::filesystem::path& folder) {
  const std::string f = "'" + folder.string() + "'";
  const std::string script = "git -C " + f + " init -q -b main && git -C " + f +
                             " -c user.name=t -c user.email=t@example.invalid commit -q --allow-empty -m base";
  return std::system(script.c_str()) == 0 ? folder.string() : std::string();
}

// Thirty starts, or more where the machine would give the pool more threads
// than that: each waits in git at once, holding no thread.
TEST(LocalHeldGit, StartsWaitingForASlowGitLeaveAnotherPhonesTurnAndListingServed) {
  test_support::TempDir home, project, slow;
  const std::filesystem::path data_dir = home.path() / ".quillvane";
  TestDevices devices = make_test_devices(data_dir);
  auto store = pairing::open_pairing_store(data_dir);
  ASSERT_TRUE(store);
  auto second = pairing::mint_device_credential(*store, pairing::ProfileType::Local, "second phone", std::nullopt);
  ASSERT_TRUE(second);
  ASSERT_FALSE(git_work_tree(project.path()).empty());
  const test_support::HeldGit git(slow.path());
  const unsigned starts = std::max(30u, 2 * std::thread::hardware_concurrency());

  test_support::EnvVars env = devices.env();
  env.insert(env.end(), {{"QV_BIN", QV_QUILLVANE_BIN},
                         {"QV_HOME", home.path().string()},
                         {"QV_SECOND_CREDENTIAL", second->credential},
                         {"QV_AGENT", std::string(QV_SOURCE_DIR) + "/tests/agents/session_agent.mjs"},
                         {"QV_PROJECT", project.path().string()},
                         {"QV_SLOW_FOLDER", slow.path().string()},
                         {"QV_STARTS", std::to_string(starts)},
                         {"QV_GIT_PATH", git.path()},
                         {"QV_GIT_HELD", git.held_file().string()},
                         {"QV_GIT_RELEASE", git.release_file().string()}});
  auto ran = test_support::run_node_script("tests/local/held_git_phone.mjs", {"heldProbes"}, env);
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->status.success()) << ran->out << ran->err;
}

}  // namespace
}  // namespace qv::local
