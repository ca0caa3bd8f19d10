// A fresh folder for one test, removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace qv::cli::testing {

class TempDir : public test_support::TempDir {
 public:
  std::filesystem::path write(const std::string& name, std::string_view bytes) const {
    std::filesystem::path file = path() / name;
    write_file(file, bytes);
    return file;
  }

  static void write_file(const std::filesystem::path& file, std::string_view bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }
};

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qv::cli::testing
