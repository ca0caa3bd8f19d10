// A running preview whose tunnel client can no longer be asked about (its
// exit was collected elsewhere, so the question fails with ECHILD): the
// entry keeps running, the failure is logged, and nothing restarts it.
#include <sys/wait.h>

#include <csignal>

#include <gtest/gtest.h>

#include "core/log_capture.h"
#include "live_preview/live_preview_info.h"
#include "live_preview/preview_flow.h"
#include "preferences/live_preview_preference.h"

namespace qv::live_preview {
namespace {

using json::Json;

struct TunnelPollTest : ::testing::Test, testing::PreviewFlow {
  core::log::LogCapture logs{"debug"};
};

TEST_F(TunnelPollTest, AClientThatCannotBeAskedAboutStaysRunning) {
  reconcile(true, 5173);
  ASSERT_TRUE(await_messages(2));
  ASSERT_EQ(statuses().back(), "running");
  const int pid = client.pid();
  ASSERT_GT(pid, 0);
  // Reaped behind the registry's back.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);

  preferences::store_live_preview_preference(data.path(), "/w/app", true, 5173, "auto");
  for (int read = 0; read < 2; ++read) {  // each read asks again, and fails again
    SCOPED_TRACE(read);
    logs.clear();
    const Json state = rt.block_on(live_preview_info("s1", "/w/app", *registry));
    EXPECT_EQ(state["status"], "running");
    EXPECT_TRUE(state.contains("url"));
    EXPECT_FALSE(state.contains("error"));
    EXPECT_TRUE(logs.contains("ERROR quillvane::live_preview: failed to check tunnel status"));
    EXPECT_TRUE(logs.contains("No child processes"));
    EXPECT_FALSE(logs.contains("preview tunnel crashed"));
  }

  // An enabling request finds the entry still active and starts nothing.
  logs.clear();
  reconcile(true, 5173);
  ASSERT_TRUE(await_messages(3));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"starting", "running", "running"}));
  EXPECT_TRUE(logs.contains("WARN quillvane::live_preview: live preview try_wait failed"));
  EXPECT_TRUE(logs.contains("No child processes"));
  EXPECT_FALSE(logs.contains("runtime refreshed"));
  EXPECT_FALSE(logs.contains("starting preview tunnel"));
  EXPECT_EQ(client.starts().size(), 1u);
}

}  // namespace
}  // namespace qv::live_preview
