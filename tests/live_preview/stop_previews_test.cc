#include "live_preview/stop_previews.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "core/log_capture.h"
#include "live_preview/registry_fixture.h"

namespace qv::live_preview {
namespace {

struct StopPreviewsTest : ::testing::Test, testing::RegistryFixture {
  void stop(const std::string& cwd) { rt.block_on(stop_previews_for_cwd(*registry, cwd)); }

  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const auto& [key, entry] : registry->entries) out.push_back(key);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(StopPreviewsTest, RemovesEveryPortOfExactlyThatFolder) {
  core::log::LogCapture logs;
  put("/w/app", 3000, "running", "https://a.example");
  put("/w/app", 4000, "starting");
  put("/w/app", 5000, "error", std::nullopt, "boom");
  put("/w/app", 6000, "stopped");
  put("/w/app-2", 3000, "running", "https://b.example");
  put("/w/app/sub", 3000, "running", "https://c.example");
  put("/w/app/", 3000, "running", "https://d.example");
  put("/w/ap", 3000, "running", "https://e.example");

  stop("/w/app");

  std::vector<std::string> expected = {preview_key("/w/ap", 3000), preview_key("/w/app-2", 3000),
                                       preview_key("/w/app/", 3000), preview_key("/w/app/sub", 3000)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys(), expected);
  EXPECT_EQ(registry->entries.at(preview_key("/w/app-2", 3000)).url, "https://b.example");
  EXPECT_FALSE(registry->mutex.is_locked());
  // Entries without a tunnel go silently.
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(StopPreviewsTest, NothingToStopChangesNothing) {
  put("/w/app", 3000, "running", "https://a.example");
  stop("/w/other");
  stop("/w");
  stop("");
  EXPECT_EQ(keys(), std::vector<std::string>{preview_key("/w/app", 3000)});
}

TEST_F(StopPreviewsTest, EmptyRegistry) {
  stop("/w/app");
  EXPECT_TRUE(registry->entries.empty());
}

}  // namespace
}  // namespace qv::live_preview
