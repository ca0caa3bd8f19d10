#include "registry/entry_checks.h"

#include <filesystem>

#include "core/ascii.h"
#include "registry/agent_folder.h"

namespace qv::registry {

namespace {

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

bool has_control_or_space(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return true;
  }
  return false;
}

bool is_loopback_host(std::string_view host) {
  if (core::ascii_iequals(host, "localhost") || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

std::expected<void, std::string> check_archive_address(std::string_view address) {
  auto fault = refuse("registry agent archive is not an https address: " + std::string(address));
  if (has_control_or_space(address)) return fault;
  std::size_t colon = address.find(':');
  if (colon == std::string_view::npos || address.substr(colon + 1, 2) != "//") return fault;
  const std::string_view scheme = address.substr(0, colon);
  std::string_view authority = address.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return fault;
  if (core::ascii_iequals(scheme, "https")) return {};
  if (core::ascii_iequals(scheme, "http") && is_loopback_host(host)) return {};
  return fault;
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
  if (!is_plain_path_component(version)) {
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
