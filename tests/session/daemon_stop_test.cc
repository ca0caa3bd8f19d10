// `quillvane run --local` stopped in the middle of a turn, by SIGTERM and by
// SIGKILL, then started again: the phone attaching finds every event it was
// sent before the stop (tests/session/stop_restore_phone.mjs).
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "session/paired_phones.h"
#include "support/node_script.h"
#include "support/temp_dir.h"

namespace qv::session {
namespace {

class DaemonStop : public ::testing::TestWithParam<const char*> {
 protected:
  DaemonStop() : credential_(testing::pair_local_phones(home_.path(), 1).at(0)) {}

  // Runs the phone script against a daemon on this home, with the test's parameter.
  void run_phone(const char* script) {
    auto ran = test_support::run_node_script(
        script, {GetParam()},
        {{"QV_BIN", QV_QUILLVANE_BIN},
         {"QV_HOME", home_.path().string()},
         {"QV_CREDENTIAL", credential_},
         {"QV_AGENT", std::string(QV_SOURCE_DIR) + "/tests/agents/session_agent.mjs"},
         {"QV_PROJECT", project_.path().string()}});
    ASSERT_TRUE(ran);
    EXPECT_TRUE(ran->status.success()) << ran->out << ran->err;
  }

  test_support::TempDir home_;
  test_support::TempDir project_;
  std::string credential_;
};

TEST_P(DaemonStop, TheRestartedDaemonHoldsEverythingThePhoneWasSent) {
  run_phone("tests/session/stop_restore_phone.mjs");
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonStop, ::testing::Values("sigterm", "sigkill"),
                         [](const auto& info) { return std::string(info.param); });

// A stop while the tunnel client's first download is under way ends the
// download instead of waiting for it (tests/session/stop_download_phone.mjs).
class DaemonStopDuringDownload : public DaemonStop {};

TEST_P(DaemonStopDuringDownload, EndsTheDownloadAndExits) {
  run_phone("tests/session/stop_download_phone.mjs");
}

INSTANTIATE_TEST_SUITE_P(Downloads, DaemonStopDuringDownload, ::testing::Values("tunnel_client"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace qv::session
