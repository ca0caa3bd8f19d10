#include "live_preview/preview_registry.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace qv::live_preview {
namespace {

TEST(PreviewKey, FolderTextSeparatorAndDecimalPort) {
  EXPECT_EQ(preview_key("/w/app", 3000), std::string("/w/app\x1f" "3000"));
  EXPECT_EQ(preview_key("/w/app/", 0), std::string("/w/app/\x1f" "0"));
  EXPECT_EQ(preview_key(" C:\\Work ", 65535), std::string(" C:\\Work \x1f" "65535"));
  EXPECT_EQ(preview_key_prefix("/w/app"), std::string("/w/app\x1f"));
  EXPECT_NE(preview_key("/w/app", 80), preview_key("/w/app/", 80));  // no normalisation
}

TEST(PreviewKeysWithPrefix, OnlyTheFolderItselfAndNotTheExcludedKey) {
  PreviewMap map;
  for (const char* cwd : {"/w/app", "/w/app-2", "/w/app/sub", "/w/ap", "/w/app/"}) {
    for (std::uint16_t port : {3000, 4000}) map[preview_key(cwd, port)] = PreviewEntry{"running", {}, {}, 1, port};
  }
  auto keys = preview_keys_with_prefix(map, preview_key_prefix("/w/app"));
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{preview_key("/w/app", 3000), preview_key("/w/app", 4000)}));

  const std::string keep = preview_key("/w/app", 4000);
  EXPECT_EQ(preview_keys_with_prefix(map, preview_key_prefix("/w/app"), keep),
            std::vector<std::string>{preview_key("/w/app", 3000)});
  EXPECT_TRUE(preview_keys_with_prefix(map, preview_key_prefix("/elsewhere")).empty());
  EXPECT_TRUE(preview_keys_with_prefix(PreviewMap{}, preview_key_prefix("/w/app")).empty());
}

TEST(PreviewKeysWithPrefix, StepwiseWalkVisitsEachMatchOnce) {
  PreviewMap map;
  for (std::uint16_t port = 1; port <= 20; ++port) {
    map[preview_key(port % 2 ? "/odd" : "/even", port)] = PreviewEntry{"starting", {}, {}, 0, port};
  }
  const std::string prefix = preview_key_prefix("/odd");
  auto it = map.cbegin();
  std::vector<std::string> seen;
  while (auto key = next_preview_key_with_prefix(it, map.cend(), prefix)) seen.push_back(*key);
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_TRUE(it == map.cend());
  EXPECT_FALSE(next_preview_key_with_prefix(it, map.cend(), prefix));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
  for (const auto& key : seen) EXPECT_TRUE(key.starts_with(prefix));
}

}  // namespace
}  // namespace qv::live_preview
