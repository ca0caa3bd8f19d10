#include "live_preview/live_preview_json.h"

#include <gtest/gtest.h>

#include "core/time.h"

namespace qv::live_preview {
namespace {

TEST(LivePreviewEntryToJson, KeysInWireOrderAndEnabledUnlessStopped) {
  struct Case {
    PreviewEntry entry;
    const char* json;
  };
  const Case cases[] = {
      {{"running", "https://a.example", std::nullopt, 77, 5173},
       R"({"enabled":true,"port":5173,"scope":"project","status":"running","updated_at":77,"url":"https://a.example"})"},
      {{"error", std::nullopt, "boom", 5, 3000},
       R"({"enabled":true,"port":3000,"scope":"project","status":"error","updated_at":5,"error":"boom"})"},
      {{"starting", std::nullopt, std::nullopt, 6, 3000},
       R"({"enabled":true,"port":3000,"scope":"project","status":"starting","updated_at":6})"},
      {{"stopped", std::nullopt, std::nullopt, 7, 8080},
       R"({"enabled":false,"port":8080,"scope":"project","status":"stopped","updated_at":7})"},
      // Only the exact text "stopped" disables.
      {{"Stopped", std::nullopt, std::nullopt, 8, 1},
       R"({"enabled":true,"port":1,"scope":"project","status":"Stopped","updated_at":8})"},
      {{"running", "u", "e", 9, 2},
       R"({"enabled":true,"port":2,"scope":"project","status":"running","updated_at":9,"url":"u","error":"e"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(live_preview_entry_to_json(c.entry).dump(), c.json);
}

TEST(StoppedLivePreviewJson, DisabledStoppedAndStampedNow) {
  const auto before = static_cast<std::int64_t>(core::now_unix_millis());
  json::Json out = stopped_live_preview_json(8080);
  const auto after = static_cast<std::int64_t>(core::now_unix_millis());

  const std::int64_t at = out["updated_at"].get<std::int64_t>();
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  EXPECT_EQ(out.dump(), R"({"enabled":false,"port":8080,"scope":"project","status":"stopped","updated_at":)" +
                            std::to_string(at) + "}");
}

}  // namespace
}  // namespace qv::live_preview
