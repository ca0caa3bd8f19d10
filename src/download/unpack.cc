#include "download/unpack.h"

#include <sys/stat.h>

#include <system_error>

#include "proc/capture.h"

namespace qv::download {

namespace fs = std::filesystem;

namespace {

// The last non-empty line of a tool's error output.
std::string last_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const std::size_t start = text.find_last_of('\n');
  return std::string(start == std::string_view::npos ? text : text.substr(start + 1));
}

}  // namespace

std::string UnpackError::describe(const std::function<std::string(const proc::Error&)>& not_started,
                                  const std::function<std::string(const proc::ExitStatus&)>& failed) const {
  switch (kind) {
    case Kind::refused:
      return text;
    case Kind::start:
      return not_started(*start);
    case Kind::tar:
      return failed(status) + (text.empty() ? "" : ": " + text);
  }
  return text;
}

std::expected<void, std::string> clear_special_bits(const fs::path& root) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return std::unexpected(ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return std::unexpected(std::system_category().message(errno));
    if (S_ISLNK(st.st_mode) || (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) == 0) continue;
    if (::chmod(it->path().c_str(), st.st_mode & 0777) != 0) {
      return std::unexpected(std::system_category().message(errno));
    }
  }
  return {};
}

std::expected<void, UnpackError> unpack_archive(const fs::path& archive, const fs::path& into,
                                                const UnpackBounds& bounds, std::string_view option) {
  auto refused = [](std::string text) { return std::unexpected(UnpackError{.text = std::move(text)}); };
  if (auto checked = check_archive_entries(archive, bounds); !checked) return refused(std::move(checked.error()));

  // As root, tar would restore the archive's owners and every mode bit.
  proc::Command tar{.argv = {kTarProgram, std::string(option), archive.string(), "-C", into.string(),
                             "--no-same-owner", "--no-same-permissions", "--no-acls", "--no-xattrs",
                             "--no-fflags"}};
  // Its messages are kept for the failure text, away from the daemon's log.
  auto ran = proc::run_capture(std::move(tar));
  if (!ran) return std::unexpected(UnpackError{.kind = UnpackError::Kind::start, .start = std::move(ran.error())});
  if (!ran->status.success()) {
    return std::unexpected(
        UnpackError{.kind = UnpackError::Kind::tar, .text = last_line(ran->err), .status = ran->status});
  }
  if (auto checked = check_unpacked_tree(into); !checked) return refused(std::move(checked.error()));
  if (auto cleared = clear_special_bits(into); !cleared) {
    return refused("cannot clear special bits: " + cleared.error());
  }
  return {};
}

}  // namespace qv::download
