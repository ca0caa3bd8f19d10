#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qv::test_support {

// The file's bytes; "" when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace qv::test_support
