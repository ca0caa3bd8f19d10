// A fresh folder for one test, removed with its contents afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qv::test_support {

class TempDir {
 public:
  // Under `base` when it is a folder, else under the system's temporary folder.
  explicit TempDir(const std::filesystem::path& base = {}) {
    std::error_code ec;
    const auto parent =
        !base.empty() && std::filesystem::is_directory(base, ec) ? base : std::filesystem::temp_directory_path();
    std::string pattern = (parent / "qv-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // A test may have taken the owner's rights away.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qv::test_support
