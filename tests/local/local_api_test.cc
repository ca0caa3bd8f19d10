// The HTTP API of `quillvane run --local` with the real management router,
// driven by tests/local/local_api.mjs (curl and raw loopback sockets), with a
// credential minted by `quillvane mint-pairing` and the SDK test agent.
#include <gtest/gtest.h>

#include "proc/capture.h"
#include "support/node_script.h"
#include "support/temp_dir.h"

namespace qv::local {
namespace {

class LocalApi : public ::testing::Test {
 protected:
  LocalApi() {
    std::filesystem::create_directories(data_dir());
    std::filesystem::permissions(data_dir(), std::filesystem::perms::owner_all);
    proc::Command mint;
    mint.argv = {QV_QUILLVANE_BIN, "mint-pairing", "--path", (data_dir() / "pairings.json").string()};
    auto minted = proc::run_capture(mint, {}, std::chrono::milliseconds(60000));
    EXPECT_TRUE(minted && minted->status.success());
    if (minted) credential_ = minted->out.substr(0, minted->out.find('\n'));
  }

  std::filesystem::path data_dir() const { return home_.path() / ".quillvane"; }

  void run_scenario(const std::string& name) {
    ASSERT_FALSE(credential_.empty());
    auto ran = test_support::run_node_script("tests/local/local_api.mjs", {name},
                                             {{"QV_BIN", QV_QUILLVANE_BIN},
                                              {"QV_HOME", home_.path().string()},
                                              {"QV_CREDENTIAL", credential_},
                                              {"QV_AGENT", std::string(QV_SOURCE_DIR) + "/tests/agents/session_agent.mjs"},
                                              {"QV_PROJECT", project_.path().string()},
                                              {"QV_WORK", work_.path().string()}});
    ASSERT_TRUE(ran);
    EXPECT_TRUE(ran->status.success()) << ran->out << ran->err;
  }

  test_support::TempDir home_;
  test_support::TempDir project_;
  test_support::TempDir work_;
  std::string credential_;
};

// 401 on all 19 operations, 404/405 with Allow, HEAD, 415, 413 past the
// limit and a whole read at it, the 422/400 texts, pipelining with a drained
// body and a missing Host, a router refusal's bare 500 and its log line,
// install queued, a stored option order.
TEST_F(LocalApi, GuardsRoutesAndRefusesBadRequestsWithTheirTexts) { run_scenario("rejections"); }

// Start with the SDK agent, list, page, commit, cancel with `null`, delete;
// "<id>%26x" and "a+b" reach the router as named.
TEST_F(LocalApi, DrivesASessionOfTheSdkAgent) { run_scenario("session"); }

}  // namespace
}  // namespace qv::local
