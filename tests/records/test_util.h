// Helpers of the record tests: a private temporary folder, whole-file reads
// and a child process run with its three standard streams captured.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "json/json.h"

namespace qv::records::test {

class TempDir {
 public:
  // Under `base` when given (and a folder), else the system's temporary folder.
  explicit TempDir(const std::filesystem::path& base = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string slurp(const std::filesystem::path& path);
void spit(const std::filesystem::path& path, const std::string& bytes);
json::Json parse_or_die(const std::string& text);
std::string golden(const std::string& name);  // a file of tests/records/golden

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs argv[0] with `input` on its standard input.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = {});

}  // namespace qv::records::test
