// Stores in temporary folders, rows with known credentials, and a save
// failure made the way a full disk or a bad folder would make it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "core/sha256.h"
#include "pairing/pairing_store.h"
#include "support/temp_dir.h"

namespace qv::pairing::testing {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A row whose credential is `credential`, salted with 16 copies of `salt_byte`.
inline PairedDevice device_with_credential(std::string device_id, std::string_view credential,
                                           std::uint8_t salt_byte = 7) {
  std::array<std::uint8_t, 16> salt;
  salt.fill(salt_byte);
  core::Bytes input(salt.begin(), salt.end());
  const auto text = core::as_bytes(credential);
  input.insert(input.end(), text.begin(), text.end());
  return PairedDevice{.device_id = std::move(device_id),
                      .device_name = "phone",
                      .profile_type = ProfileType::Relay,
                      .credential_salt = core::base64url_encode(salt),
                      .credential_hash = core::base64url_encode(core::sha256(input)),
                      .created_at = "2024-05-01T10:00:00Z",
                      .last_seen_at = "2024-05-01T10:00:00Z"};
}

class StoreTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path(); }
  fs::path store_path() const { return tmp_.path() / "pairings.json"; }

  // A folder where the save's temporary file would go: every save fails.
  void block_saves(const fs::path& store) const { fs::create_directory(pairing_store_temp_path(store)); }
  void unblock_saves(const fs::path& store) const { fs::remove(pairing_store_temp_path(store)); }

 private:
  test_support::TempDir tmp_;
};

}  // namespace qv::pairing::testing
