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
#include <vector>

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

// The names in `folder` that end in ".tmp".
inline std::vector<std::string> temporary_files(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    if (entry.path().filename().string().ends_with(".tmp")) out.push_back(entry.path().filename().string());
  }
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path(); }
  fs::path store_path() const { return tmp_.path() / "pairings.json"; }

  // A folder in place of the store's file: every save fails at its rename.
  // The file waits beside it until unblock_saves puts it back.
  void block_saves(const fs::path& store) const {
    if (fs::exists(store)) fs::rename(store, aside(store));
    fs::create_directory(store);
  }
  void unblock_saves(const fs::path& store) const {
    fs::remove(store);
    if (fs::exists(aside(store))) fs::rename(aside(store), store);
  }
  // The store file's text, also while saves are blocked.
  std::string stored_text(const fs::path& store) const {
    return read_text(fs::is_directory(store) ? aside(store) : store);
  }
  // Temporary files left in the store's folder.
  std::vector<std::string> temporaries() const { return temporary_files(dir()); }

 private:
  static fs::path aside(const fs::path& store) { return fs::path(store.native() + ".aside"); }
  test_support::TempDir tmp_;
};

}  // namespace qv::pairing::testing
