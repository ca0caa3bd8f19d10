// Shared set-up of the registry tests: a fresh HOME with its data directory,
// the loopback registry server (QUILLVANE_REGISTRY_URL points at it), and
// helpers that build archives with bsdtar and catalog entries around them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "json/json.h"
#include "registry/agent_folder.h"
#include "registry/loopback_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::registry::testing {

namespace fs = std::filesystem;
using test_support::LoopbackServer;
using test_support::ScopedEnv;
using test_support::TempDir;

std::string read_text(const fs::path& path);
void write_text(const fs::path& path, std::string_view text);

// Every file, folder and link under `root` (relative path -> kind and bytes
// or link target), for "nothing else changed" comparisons.
std::map<std::string, std::string> tree_state(const fs::path& root);

// A folder of fake tools (npm, npx, uvx, curl) copied from the test sources.
fs::path install_fakes(const fs::path& into, const std::vector<std::string>& names);

// Arguments the fakes recorded, one list per run: program first.
std::vector<std::vector<std::string>> fake_runs(const fs::path& log);

// The supported ids in their display order, as the tests expect them.
extern const std::vector<std::string> kSupportedIds;

// The "id" of each agent of a JSON array.
std::vector<std::string> ids_of(const json::Json& agents);

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest();

  const DataDir& data_dir() const { return data_dir_; }
  fs::path data() const { return *data_dir_; }
  const fs::path& home() const { return home_.path(); }

  // Packs `files` (relative path -> contents; a value starting "->" makes a
  // symlink to the rest) with `bsdtar -a` into an archive named `name`, and
  // serves it at /files/<name>. Returns its address.
  std::string serve_archive(const std::string& name, const std::map<std::string, std::string>& files,
                            const std::vector<std::string>& extra_bsdtar_args = {});

  // {"id", "name", "version", "description", "distribution": {"binary": {platform: entry}}}
  static json::Json binary_entry(const std::string& id, const std::string& version, json::Json platform_entry);
  // {"archive": address, "cmd": cmd}
  static json::Json platform_entry(const std::string& address, const std::string& cmd = "./agent");

  // Writes catalog-cache.json with these agents and the current time.
  void write_cache(const std::vector<json::Json>& agents);

  TempDir home_;
  ScopedEnv home_env_;
  ScopedEnv profile_env_{"USERPROFILE", nullptr};
  ScopedEnv appdata_env_{"APPDATA", nullptr};
  LoopbackServer server_;
  ScopedEnv registry_env_;
  DataDir data_dir_;
  TempDir scratch_;
};

}  // namespace qv::registry::testing
