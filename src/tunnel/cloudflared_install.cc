#include "tunnel/cloudflared_install.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "async/blocking.h"
#include "async/mutex.h"
#include "core/files.h"
#include "core/hex.h"
#include "core/log.h"
#include "core/sha256.h"
#include "core/time.h"
#include "download/fetch.h"
#include "tunnel/cloudflared_release.h"
#include "tunnel/exit_text.h"
#include "tunnel/log_target.h"

namespace qv::tunnel {

namespace fs = std::filesystem;

namespace {

// The release asset is about 40 MB; anything far larger is not it.
constexpr std::uint64_t kMaxDownloadBytes = 268435456;
constexpr std::chrono::seconds kMaxDownloadTime{900};

// The file's SHA-256 in lower-case hexadecimal; none when it cannot be read
// as a regular file.
std::optional<std::string> file_sha256(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  core::Sha256 hasher;
  std::array<char, 64 * 1024> buffer;
  while (in) {
    in.read(buffer.data(), buffer.size());
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n > 0) hasher.update(core::ByteView(reinterpret_cast<const std::uint8_t*>(buffer.data()), n));
  }
  if (in.bad()) return std::nullopt;
  const core::Sha256Digest digest = hasher.finish();
  return core::to_hex(digest);
}

async::Task<bool> matches_release(const fs::path& path, const std::string& sha256) {
  auto digest = co_await async::run_blocking([&] { return file_sha256(path); });
  co_return digest && *digest == sha256;
}

std::string temporary_name() {
  return ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(core::now_unix_millis());
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

async::Task<std::expected<fs::path, std::string>> ensure_cloudflared_installed(
    std::optional<fs::path> data_dir, std::shared_ptr<const download::Cancel> cancel) {
  co_return co_await ensure_cloudflared_installed(std::move(data_dir), cloudflared_release(), std::move(cancel));
}

async::Task<std::expected<fs::path, std::string>> ensure_cloudflared_installed(
    std::optional<fs::path> data_dir, CloudflaredRelease release, std::shared_ptr<const download::Cancel> cancel) {
  // One provisioning at a time in the process: two starts finding the client
  // missing would otherwise both download it. Never destroyed, so a wait
  // still parked when the process exits completes nothing.
  static auto* const provisioning = new async::AsyncMutex;
  auto guard = co_await provisioning->lock();

  const fs::path exe = cloudflared_path(data_dir);
  std::error_code ec;
  if (fs::exists(exe, ec)) {
    const bool current = co_await matches_release(exe, release.sha256);
    if (current) co_return exe;
    core::log::warn(kLogTarget, "cloudflared does not match the pinned release; downloading it again",
                    {{"path", exe.string()}, {"version", release.version}});
  }

  const fs::path bin = exe.parent_path();
  if (bin.empty()) co_return std::unexpected(std::string("cloudflared path has no parent"));
  if (auto made = core::create_private_dir(bin); !made) co_return std::unexpected(made.error().os_text());

  const fs::path tmp = bin / temporary_name();
  // curl's output stays out of the daemon's log; a failure comes back in
  // words. The blocking pool cannot drop the work, so a stop ends it through
  // `cancel`: nothing waits for curl's own time limit.
  auto fetched = co_await async::run_blocking([&] {
    return download::fetch_to_file({.url = release.url, .max_time = kMaxDownloadTime, .max_bytes = kMaxDownloadBytes},
                                   tmp, {.cancel = cancel.get()});
  });
  if (!fetched && fetched.error().start) {
    co_return std::unexpected("failed to run curl: " + start_error_text(*fetched.error().start));
  }
  if (!fetched) co_return std::unexpected("cloudflared download failed: " + fetched.error().text());

  const bool verified = co_await matches_release(tmp, release.sha256);
  if (!verified) {
    remove_quietly(tmp);
    co_return std::unexpected(std::string("cloudflared download failed verification: SHA-256 mismatch"));
  }
  fs::permissions(tmp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec,
                  ec);
  if (ec) co_return std::unexpected(ec.message());
  fs::rename(tmp, exe, ec);
  if (ec) co_return std::unexpected(ec.message());
  core::log::info(kLogTarget, "cloudflared installed", {{"path", exe.string()}, {"version", release.version}});
  co_return exe;
}

}  // namespace qv::tunnel
