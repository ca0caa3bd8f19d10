#include "update/self_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <system_error>

#include "core/ascii.h"
#include "core/fd.h"
#include "core/files.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "download/address.h"
#include "download/fetch.h"
#include "download/unpack.h"
#include "update/progress_line.h"

namespace qv::update {
namespace {

namespace fs = std::filesystem;

std::string os_text(int error) { return std::system_category().message(error); }

fs::path with_extension(const fs::path& executable, const char* extension) {
  fs::path path = executable;
  return path.replace_extension(extension);
}

// Writes `bytes` to a file created afresh at `path` (whatever was there is
// removed first, a link included, never followed), 0755, synced.
std::expected<void, std::string> write_fresh_executable(const fs::path& path, std::string_view bytes) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_text(errno));
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!fd) return std::unexpected(os_text(errno));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The umask may have taken bits away.
  if (::fchmod(fd.get(), 0755) != 0 || ::fsync(fd.get()) != 0) return std::unexpected(os_text(errno));
  return {};
}

}  // namespace

SideFiles side_files(const fs::path& executable) {
  return {with_extension(executable, "update-stage"), with_extension(executable, "new"),
          with_extension(executable, "old"), with_extension(executable, "old-pending")};
}

std::string archive_file_name(std::string_view url) {
  auto slash = url.rfind('/');
  auto name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  return name.empty() ? std::string("quillvane-update-archive") : std::string(name);
}

bool checksum_matches(std::string_view manifest_sha256, std::string_view computed) {
  return manifest_sha256.size() == computed.size() && core::ascii_iequals(manifest_sha256, computed);
}

std::optional<fs::path> find_executable_in_tree(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    auto status = it->symlink_status(ec);
    if (ec) continue;
    if (fs::is_directory(status)) {
      if (auto found = find_executable_in_tree(it->path())) return found;
    } else if (fs::is_regular_file(status) && it->path().filename() == kProgramName) {
      return it->path();
    }
  }
  return std::nullopt;
}

std::expected<void, std::string> install_new_executable(const fs::path& found, const fs::path& running,
                                                        const download::Cancel* cancel,
                                                        const std::function<void(SwapStep)>& at_step) {
  const auto side = side_files(running);
  auto step = [&](SwapStep reached) {
    if (at_step) at_step(reached);
  };
  // Until .new takes the running path, an interruption leaves everything as
  // it was: the program, and the .old of the previous update.
  auto interrupted = [&](bool staged, bool set_aside) {
    if (!cancel || !cancel->requested()) return false;
    if (set_aside) ::unlink(side.old_pending.c_str());
    if (staged) ::unlink(side.new_file.c_str());
    return true;
  };
  step(SwapStep::starting);
  if (interrupted(false, false)) return std::unexpected(std::string(kInterrupted));
  auto bytes = core::read_file(found);
  if (!bytes) return std::unexpected("staging new binary: " + bytes.error().os_text());
  if (auto staged = write_fresh_executable(side.new_file, *bytes); !staged) {
    return std::unexpected("staging new binary: " + staged.error());
  }
  step(SwapStep::staged);
  if (interrupted(true, false)) return std::unexpected(std::string(kInterrupted));
  if (::unlink(side.old_pending.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected("setting aside running binary: " + os_text(errno));
  }
  if (::link(running.c_str(), side.old_pending.c_str()) != 0) {
    return std::unexpected("setting aside running binary: " + os_text(errno));
  }
  step(SwapStep::set_aside);
  if (interrupted(true, true)) return std::unexpected(std::string(kInterrupted));
  if (::rename(side.new_file.c_str(), running.c_str()) != 0) {
    int error = errno;
    ::unlink(side.old_pending.c_str());  // the running path still names the old program
    return std::unexpected("activating new binary: " + os_text(error));
  }
  step(SwapStep::activated);
  // The new program is in place: the one it replaced becomes .old. Should
  // this rename fail, the replaced program stays under .old-pending, which
  // the next update clears.
  (void)::rename(side.old_pending.c_str(), side.old_file.c_str());
  // Best effort: the rename is kept across a crash once the folder is synced.
  if (core::UniqueFd folder(::open(running.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder) {
    (void)::fsync(folder.get());
  }
  return {};
}

std::expected<void, std::string> download_and_install(const UpdateManifest& manifest, const fs::path& stage,
                                                      const fs::path& executable, std::ostream& out,
                                                      const InstallControls& controls) {
  if (!download::is_https_address(manifest.archive_url)) {
    return std::unexpected(std::string("manifest archive url is not https"));
  }
  auto interrupted = [&] { return controls.cancel && controls.cancel->requested(); };
  const fs::path archive = stage / archive_file_name(manifest.archive_url);
  out << "Downloading " << manifest.archive_url << " …\n" << std::flush;
  ProgressLine progress(out);
  download::Watch watch{.cancel = controls.cancel};
  if (controls.show_progress) {
    watch.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
      progress.update(received, total);
    };
  }
  auto fetched = download::fetch_to_file(
      {.url = manifest.archive_url, .max_time = kArchiveMaxTime, .max_bytes = kArchiveMaxBytes}, archive, watch);
  progress.finish();
  if (!fetched) {
    if (fetched.error().interrupted) return std::unexpected(std::string(kInterrupted));
    return std::unexpected(download_failure_text(fetched.error()));
  }

  auto bytes = core::read_file(archive);
  if (!bytes) return std::unexpected("reading " + archive.string() + ": " + bytes.error().os_text());
  auto digest = core::sha256(core::ByteView(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  auto computed = core::to_hex(digest);
  if (!checksum_matches(manifest.sha256, computed)) {
    return std::unexpected("checksum mismatch for " + archive_file_name(manifest.archive_url) + ": manifest " +
                           manifest.sha256 + " != downloaded " + computed);
  }
  out << "Checksum verified.\n" << std::flush;
  if (interrupted()) return std::unexpected(std::string(kInterrupted));

  const fs::path extract = stage / "x";
  std::error_code ec;
  fs::create_directories(extract, ec);
  if (ec) return std::unexpected("mkdir extract dir: " + ec.message());
  auto unpacked = download::unpack_archive(archive, extract, download::UnpackBounds{});
  if (!unpacked) {
    return std::unexpected(unpacked.error().describe(
        [](const proc::Error& error) { return "failed to run tar: " + error.message(); },
        [](const proc::ExitStatus& status) {
          return "archive extraction failed (tar exit " + std::to_string(status.code) + ")";
        }));
  }
  auto found = find_executable_in_tree(extract);
  if (!found) return std::unexpected(std::string(kProgramName) + " not found in the downloaded archive");
  return install_new_executable(*found, executable, controls.cancel, controls.at_swap_step);
}

}  // namespace qv::update
