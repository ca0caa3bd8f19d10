#include "registry/entry_checks.h"

#include <filesystem>

#include "download/address.h"
#include "registry/agent_folder.h"
#include "registry/stale_folders.h"

namespace qv::registry {

namespace {

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

std::expected<void, std::string> check_archive_address(std::string_view address) {
  if (download::is_allowed_address(address)) return {};
  return refuse("registry agent archive is not an https address: " + std::string(address));
}

std::expected<void, std::string> check_package_spec(std::string_view spec) {
  if (spec.empty() || spec.starts_with('-') || spec.find('\0') != std::string_view::npos) {
    return refuse("registry agent package is not a package specification: " + std::string(spec));
  }
  return {};
}

std::expected<void, std::string> check_bin_name(std::string_view bin) {
  if (!is_plain_path_component(bin) || bin.starts_with('-')) {
    return refuse("registry agent bin is not a plain file name: " + std::string(bin));
  }
  return {};
}

std::expected<void, std::string> check_relative_cmd(std::string_view cmd) {
  auto fault = refuse("registry agent cmd does not stay inside the install folder: " + std::string(cmd));
  if (cmd.empty() || cmd.find('\0') != std::string_view::npos) return fault;
  const std::filesystem::path path{std::string(cmd)};
  if (path.is_absolute()) return fault;
  const std::filesystem::path normal = path.lexically_normal();
  if (normal.empty() || normal == "." || *normal.begin() == "..") return fault;
  return {};
}

std::expected<void, std::string> check_version_folder(std::string_view version) {
  // A version named like a staging folder would be swept away at start-up.
  if (!is_plain_path_component(version) || is_stale_folder_name(version)) {
    return refuse("registry agent version is not a plain folder name: " + std::string(version));
  }
  return {};
}

std::string archive_file_name(std::string_view address) {
  std::size_t slash = address.rfind('/');
  std::string_view name = slash == std::string_view::npos ? address : address.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return "archive";
  return std::string(name);
}

}  // namespace qv::registry
