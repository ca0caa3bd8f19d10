// Helpers of the record tests: a private temporary folder, whole-file reads
// and a child process run with its three standard streams captured.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "json/json.h"
#include "records/record_store.h"
#include "support/temp_dir.h"

namespace qv::records::test {

using TempDir = test_support::TempDir;

std::string slurp(const std::filesystem::path& path);
void spit(const std::filesystem::path& path, const std::string& bytes);
json::Json parse_or_die(const std::string& text);
std::string golden(const std::string& name);  // a file of tests/records/golden
// The store's descriptions as the session list orders them: newest
// `updated_at` first, then id.
std::vector<json::Json> listed_descriptions(const SessionRecordStore& store);

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs argv[0] with `input` on its standard input.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = {});

}  // namespace qv::records::test
