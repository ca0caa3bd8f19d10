// The binary distribution: a release archive unpacked into the agent's folder.
#include <array>
#include <fstream>
#include <system_error>

#include "core/ascii.h"
#include "core/files.h"
#include "core/hex.h"
#include "core/log.h"
#include "core/sha256.h"
#include "core/time.h"
#include "download/fetch.h"
#include "download/unpack.h"
#include "registry/download_bounds.h"
#include "registry/entry_checks.h"
#include "registry/entry_members.h"
#include "registry/error_text.h"
#include "registry/install.h"

namespace qv::registry {

namespace fs = std::filesystem;

namespace {

// The optional `sha256` member: none, or 64 hex digits in lower case.
std::expected<std::optional<std::string>, std::string> expected_digest(const json::Json& entry) {
  auto member = entry.find("sha256");
  if (member == entry.end()) return std::nullopt;
  const std::string* text = member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
  if (text == nullptr || text->size() != 64 || !core::from_hex(*text)) {
    return std::unexpected(std::string("registry agent sha256 is not a SHA-256 hex digest"));
  }
  return core::ascii_lowercase(*text);
}

std::expected<std::string, std::string> file_digest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("cannot read the downloaded archive"));
  core::Sha256 hasher;
  std::array<char, 65536> buffer;
  while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
    hasher.update(core::ByteView(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                 static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) return std::unexpected(std::string("cannot read the downloaded archive"));
  return core::to_hex(hasher.finish());
}

// The staging folder, removed with everything in it unless the install
// renamed it into place.
class Staging {
 public:
  Staging(const DataDir& data_dir, std::string_view id, fs::path path)
      : data_dir_(data_dir), id_(id), path_(std::move(path)) {}
  ~Staging() {
    if (!path_.empty()) (void)remove_inside_agent_folder(data_dir_, id_, path_);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const fs::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  const DataDir& data_dir_;
  std::string id_;
  fs::path path_;
};

// Puts the staging folder in place of the install folder. An existing
// version is moved aside first and put back when the rename fails, so no
// record ever points at a folder that was deleted.
std::expected<void, std::string> replace_install_folder(const DataDir& data_dir, std::string_view id,
                                                        Staging& staging, const fs::path& install) {
  std::error_code ec;
  const bool existed = fs::exists(fs::symlink_status(install, ec));
  const fs::path aside = agent_folder(data_dir, id) / (".old-" + std::to_string(core::now_unix_millis()));
  if (existed) {
    fs::rename(install, aside, ec);
    if (ec) return std::unexpected(system_error_text(ec));
  }
  fs::rename(staging.path(), install, ec);
  if (ec) {
    std::error_code ignored;
    if (existed) fs::rename(aside, install, ignored);
    return std::unexpected(system_error_text(ec));
  }
  staging.release();
  if (existed) {
    if (auto removed = remove_inside_agent_folder(data_dir, id, aside); !removed) {
      core::log::warn("quillvane::management", "old agent version not removed",
                      {{"agent_id", id}, {"error", removed.error()}});
    }
  }
  return {};
}

}  // namespace

const json::Json* find_platform_binary(const json::Json& binary, std::string_view platform) {
  if (!binary.is_object()) return nullptr;
  auto entry = binary.find(platform);
  return entry == binary.end() ? nullptr : &*entry;
}

std::expected<InstalledAgent, std::string> install_binary_distribution(const DataDir& data_dir, std::string_view id,
                                                                       std::string_view name, std::string_view version,
                                                                       const json::Json& platform_entry,
                                                                       const download::Cancel* cancel) {
  const std::string* archive = string_member(platform_entry, "archive");
  if (!archive) return std::unexpected(std::string("registry agent has no archive"));
  const std::string* cmd = string_member(platform_entry, "cmd");
  if (!cmd) return std::unexpected(std::string("registry agent has no cmd"));
  std::vector<std::string> args = string_items(platform_entry, "args");
  std::map<std::string, std::string> env = string_members(platform_entry, "env");
  auto digest = expected_digest(platform_entry);
  if (!digest) return std::unexpected(std::move(digest.error()));
  for (auto check : {check_version_folder(version), check_archive_address(*archive), check_relative_cmd(*cmd)}) {
    if (!check) return std::unexpected(std::move(check.error()));
  }

  const fs::path agent_dir = agent_folder(data_dir, id);
  const fs::path install = agent_dir / fs::path(std::string(version));
  std::error_code ec;
  if (data_dir) {
    if (auto made = core::create_private_dir(*data_dir); !made) return std::unexpected(system_error_text(made.error().code));
  }
  const fs::path staging_path = agent_dir / (".tmp-" + std::to_string(core::now_unix_millis()));
  fs::create_directories(agent_dir, ec);
  if (ec) return std::unexpected(system_error_text(ec));
  Staging staging(data_dir, id, staging_path);
  // A folder of that name can only be left over from an earlier run: start empty.
  if (!fs::create_directory(staging_path, ec)) {
    if (auto removed = remove_inside_agent_folder(data_dir, id, staging_path); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
    fs::create_directory(staging_path, ec);
  }
  if (ec) return std::unexpected(system_error_text(ec));

  const fs::path archive_path = staging.path() / archive_file_name(*archive);
  auto download = download::fetch_to_file(
      {.url = *archive, .max_time = kArchiveMaxTime, .max_bytes = agent_archive_max_bytes()}, archive_path,
      {.cancel = cancel});
  if (!download && download.error().start) {
    return std::unexpected("failed to run curl: " + spawn_error_text(*download.error().start));
  }
  if (!download) return std::unexpected("download failed: " + download.error().text());

  if (*digest) {
    auto actual = file_digest(archive_path);
    if (!actual) return std::unexpected(std::move(actual.error()));
    if (*actual != **digest) {
      return std::unexpected("checksum mismatch for " + *archive + ": registry " + **digest + " != downloaded " +
                             *actual);
    }
  }

  const std::string archive_text = archive_path.string();
  const char* option = archive_text.ends_with(".tar.gz") || archive_text.ends_with(".tgz") ? "-xzf" : "-xf";
  auto unpacked = download::unpack_archive(archive_path, staging.path(), agent_unpack_bounds(), option);
  if (!unpacked) {
    return std::unexpected(unpacked.error().describe(
        [](const proc::Error& error) { return "failed to extract archive: " + spawn_error_text(error); },
        [](const proc::ExitStatus& status) { return status_failure("extract failed", status); }));
  }

  if (auto replaced = replace_install_folder(data_dir, id, staging, install); !replaced) {
    return std::unexpected(std::move(replaced.error()));
  }

  InstalledAgent agent;
  agent.id = std::string(id);
  agent.registry_id = std::string(id);
  agent.name = std::string(name);
  agent.version = std::string(version);
  agent.install_dir = install.string();
  agent.cmd_abs = (install / fs::path(*cmd)).string();
  agent.args = std::move(args);
  agent.env = std::move(env);
  agent.installed_at = now_unix_secs();
  return agent;
}

}  // namespace qv::registry
