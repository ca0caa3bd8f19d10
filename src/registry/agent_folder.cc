#include "registry/agent_folder.h"

#include <system_error>

#include "registry/error_text.h"

namespace qv::registry {

namespace fs = std::filesystem;

fs::path data_folder(const DataDir& data_dir) { return data_dir ? *data_dir : fs::path("."); }

fs::path agent_folder(const DataDir& data_dir, std::string_view agent_id) {
  return data_folder(data_dir) / "agents" / fs::path(std::string(agent_id));
}

bool is_plain_path_component(std::string_view text) {
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string_view::npos &&
         text.find('\0') == std::string_view::npos;
}

namespace {

// `path` made absolute with every link of its folders resolved; the last
// component is kept as it is, so a link there stays the link.
std::expected<fs::path, std::error_code> resolve_parent(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec).lexically_normal();
  if (ec) return std::unexpected(ec);
  if (absolute.filename().empty()) absolute = absolute.parent_path();  // a trailing "/"
  fs::path parent = fs::weakly_canonical(absolute.parent_path(), ec);
  if (ec) return std::unexpected(ec);
  return parent / absolute.filename();
}

// True when `inner` has every component of `outer` first and at least one more.
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // outer ends in "/"
    if (i == inner.end() || *i != *o) return false;
  }
  for (; i != inner.end(); ++i) {
    if (!i->empty()) return true;
  }
  return false;
}

}  // namespace

std::expected<Removal, std::string> remove_inside_agent_folder(const DataDir& data_dir, std::string_view agent_id,
                                                               const fs::path& target) {
  if (!is_plain_path_component(agent_id) || target.empty()) return Removal::outside;
  std::error_code ec;
  fs::path root = fs::weakly_canonical(fs::absolute(agent_folder(data_dir, agent_id)), ec);
  if (ec) return std::unexpected(system_error_text(ec));
  auto resolved = resolve_parent(target);
  if (!resolved) return std::unexpected(system_error_text(resolved.error()));
  const fs::path name = resolved->filename();
  if (name == "." || name == ".." || !strictly_inside(*resolved, root)) return Removal::outside;

  fs::file_status status = fs::symlink_status(*resolved, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(system_error_text(ec));
  if (!fs::exists(status)) return Removal::absent;
  // remove_all never follows links: a link goes as a link, and links inside
  // the folder are removed without touching what they point at.
  if (fs::is_symlink(status)) {
    fs::remove(*resolved, ec);
  } else {
    fs::remove_all(*resolved, ec);
  }
  if (ec) return std::unexpected(system_error_text(ec));
  return Removal::removed;
}

}  // namespace qv::registry
