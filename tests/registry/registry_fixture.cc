#include "registry/registry_fixture.h"

#include <fstream>
#include <sstream>

#include "core/time.h"
#include "json/writer.h"
#include "proc/capture.h"
#include "registry/supported_agents.h"

namespace qv::registry::testing {

const std::vector<std::string> kSupportedIds = {"codex-acp", "opencode",   "kimi",         "claude-acp",
                                                "goose",     "qwen-code",  "kilo",         "deepagents",
                                                "pi",        "fast-agent", "mistral-vibe", "vtcode"};

std::vector<std::string> ids_of(const json::Json& agents) {
  std::vector<std::string> ids;
  for (const json::Json& agent : agents) ids.push_back(agent.at("id").get<std::string>());
  return ids;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::map<std::string, std::string> tree_state(const fs::path& root) {
  std::map<std::string, std::string> state;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string key = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      state[key] = "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      state[key] = "dir";
    } else {
      state[key] = "file " + read_text(it->path());
    }
  }
  return state;
}

fs::path install_fakes(const fs::path& into, const std::vector<std::string>& names) {
  fs::create_directories(into);
  for (const std::string& name : names) {
    fs::copy_file(fs::path(QV_SOURCE_DIR) / "tests/registry/fakes" / name, into / name,
                  fs::copy_options::overwrite_existing);
    fs::permissions(into / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  return into;
}

std::vector<std::vector<std::string>> fake_runs(const fs::path& log) {
  std::vector<std::vector<std::string>> runs;
  std::istringstream lines(read_text(log));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> args;
    std::size_t start = 0;
    for (;;) {
      std::size_t tab = line.find('\t', start);
      args.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    runs.push_back(std::move(args));
  }
  return runs;
}

RegistryTest::RegistryTest()
    : home_env_("HOME", home_.path().string()),
      registry_env_("QUILLVANE_REGISTRY_URL", server_.url("/registry.json")),
      data_dir_(home_.path() / ".quillvane") {}

std::string RegistryTest::serve_archive(const std::string& name, const std::map<std::string, std::string>& files,
                                        const std::vector<std::string>& extra_bsdtar_args) {
  const fs::path tree = scratch_.path() / ("tree-" + name);
  fs::create_directories(tree);
  for (const auto& [path, contents] : files) {
    fs::create_directories((tree / path).parent_path());
    if (contents.starts_with("->")) {
      fs::create_symlink(contents.substr(2), tree / path);
    } else {
      write_text(tree / path, contents);
      fs::permissions(tree / path, fs::perms::owner_all);
    }
  }
  const fs::path archive = scratch_.path() / name;
  proc::Command command;
  command.argv = {"bsdtar", "-a", "-cf", archive.string(), "-C", tree.string()};
  command.argv.insert(command.argv.end(), extra_bsdtar_args.begin(), extra_bsdtar_args.end());
  if (extra_bsdtar_args.empty()) command.argv.push_back(".");
  auto packed = proc::run_capture(std::move(command));
  EXPECT_TRUE(packed && packed->status.success()) << (packed ? packed->err : packed.error().message());
  server_.set("/files/" + name, {200, read_text(archive)});
  return server_.url("/files/" + name);
}

json::Json RegistryTest::binary_entry(const std::string& id, const std::string& version, json::Json platform) {
  json::Json entry = {{"id", id}, {"name", "Agent " + id}, {"version", version}, {"description", "test agent"}};
  entry["distribution"]["binary"][std::string(platform_key())] = std::move(platform);
  return entry;
}

json::Json RegistryTest::platform_entry(const std::string& address, const std::string& cmd) {
  return {{"archive", address}, {"cmd", cmd}};
}

void RegistryTest::write_cache(const std::vector<json::Json>& agents) {
  json::Json document = {{"version", "1.0.0"}, {"fetched_at", core::now_rfc3339()}, {"agents", agents}};
  write_text(data() / "catalog-cache.json", json::dump_pretty(document));
}

}  // namespace qv::registry::testing
