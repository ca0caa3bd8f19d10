// Every writer of preferences.json at once: the terminals' recent launches,
// the live-preview settings and the option orders each rewrite the whole
// document, so one writer outside the shared lock loses the others' members.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "preferences/live_preview_preference.h"
#include "preferences/model_option_order.h"
#include "preferences/preferences_file.h"
#include "support/temp_dir.h"
#include "terminal/recent_launches.h"

namespace qv::preferences {
namespace {

using json::Json;

TEST(PreferencesWriters, AllWritersAtOnceLoseNothing) {
  test_support::TempDir dir("/dev/shm");  // in memory where there is one: synced writes are slow on disk
  constexpr int kStores = 200;
  std::thread launches([&] {
    // One launch recorded again and again: each record counts on the last.
    for (int i = 0; i < kStores; ++i) {
      terminal::record_recent_terminal_launch(dir.path(), "bash", {"-l"}, "Shell", i);
    }
  });
  std::thread previews([&] {
    for (int i = 0; i < kStores; ++i) {
      store_live_preview_preference(dir.path(), "/p" + std::to_string(i), true, 1000, std::nullopt);
    }
  });
  std::thread orders([&] {
    for (int i = 0; i < kStores; ++i) {
      store_model_option_order(dir.path(), "global", std::nullopt, std::string("m").append(std::to_string(i)), {"v"});
    }
  });
  launches.join();
  previews.join();
  orders.join();

  const Json after = read_preferences(dir.path());
  EXPECT_EQ(after["model_option_order"]["global"].size(), static_cast<std::size_t>(kStores));
  EXPECT_EQ(after["live_preview"]["projects"].size(), static_cast<std::size_t>(kStores));
  const auto recent = terminal::recent_launches_in(after);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].use_count, static_cast<std::uint64_t>(kStores));
  EXPECT_EQ(recent[0].last_used_at, kStores - 1);
}

}  // namespace
}  // namespace qv::preferences
