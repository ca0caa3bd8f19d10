// Phones paired with a daemon's data directory before it starts: the
// credentials a test phone signs in with on the local server.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pairing/pairing_store.h"

namespace qv::session::testing {

// Pairs `count` phones in HOME's ".quillvane" (made when missing); their
// credentials, in order.
inline std::vector<std::string> pair_local_phones(const std::filesystem::path& home, int count) {
  const std::filesystem::path data_dir = home / ".quillvane";
  std::filesystem::create_directories(data_dir);
  std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all);
  auto store = pairing::open_pairing_store(data_dir);
  EXPECT_TRUE(store);
  std::vector<std::string> credentials;
  for (int i = 0; i < count && store; ++i) {
    auto paired = pairing::mint_device_credential(*store, pairing::ProfileType::Local,
                                                  "test phone " + std::to_string(i + 1), std::nullopt);
    EXPECT_TRUE(paired);
    credentials.push_back(paired ? paired->credential : std::string());
  }
  return credentials;
}

}  // namespace qv::session::testing
