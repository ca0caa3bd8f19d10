// Phones driving sessions through the client handler in the session harness,
// with the SDK test agent in a real git repository: each scenario of
// client_flows.mjs is one run.
#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>

#include "client/paired_home.h"
#include "json/writer.h"
#include "proc/capture.h"
#include "session/harness_run.h"
#include "support/node_script.h"
#include "support/temp_dir.h"

namespace qv::client::testing {
namespace {

class ClientFlow : public ::testing::TestWithParam<const char*> {};

TEST_P(ClientFlow, Holds) {
  test_support::TempDir home;
  test_support::TempDir repo;
  session::testing::init_git_repo(repo.path());
  PairedHome paired = write_paired_home(home.path() / ".quillvane");
  json::Json setup{{"harness", QV_SESSION_HARNESS},
                   {"home", home.path().string()},
                   {"repo", repo.path().string()},
                   {"agent", session::testing::session_agent_command()},
                   {"call_log", (home.path() / "calls.jsonl").string()},
                   {"paired", paired.to_json()}};

  auto run = test_support::run_node_script("tests/client/client_flows.mjs", {GetParam()},
                                           {{"QV_CLIENT_FLOW", json::dump(setup)}});
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(run->status.code, 0) << run->out << run->err;
}

INSTANTIATE_TEST_SUITE_P(Client, ClientFlow,
                         ::testing::Values("permission_and_history", "interrupt", "reject_changes",
                                           "cancel_and_delete", "invalid_cwd", "interim_answers", "terminals", "disconnect",
                                           "e2ee_session", "session_end",
                                           "interrupt_while_opening"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace qv::client::testing
