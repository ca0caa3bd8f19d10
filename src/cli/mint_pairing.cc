#include "cli/mint_pairing.h"

#include <cerrno>
#include <system_error>

#include "cli/data_dir_lock.h"
#include "core/fd.h"
#include "pairing/pairing_store.h"

namespace qv::cli {

namespace {

// The folder whose daemon would own the store: a daemon holding it keeps its
// own copy of the store and would write the new device out at its next save.
std::filesystem::path store_folder(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

int mint_pairing(const std::filesystem::path& path, const std::string& device_name, int out_fd, int err_fd) {
  // Held until the store is saved: no daemon starts meanwhile, and other
  // mints wait, so each one adds to what the last one wrote.
  auto lock = lock_data_dir_for_writer(store_folder(path));
  if (!lock && lock.error().kind == DataDirLockError::Kind::Held) {
    const pid_t pid = lock.error().pid;
    (void)core::write_all(err_fd, "error: a QuillVane daemon is running with this data directory (pid " +
                                      (pid > 0 ? std::to_string(pid) : std::string("unknown")) +
                                      ") and would drop the new device; run `quillvane stop`, mint, then start it "
                                      "again\n");
    return 1;
  }
  if (!lock) {
    (void)core::write_all(err_fd, "error: " + lock.error().message() + "\n");
    return 1;
  }
  auto store = pairing::open_pairing_store_at(path);
  if (!store) {
    (void)core::write_all(err_fd, "error: failed to load pairing store at " + path.string() + ": " +
                                      store.error().message() + "\n");
    return 1;
  }
  auto minted = pairing::mint_device_credential(*store, pairing::ProfileType::Relay, device_name, std::nullopt);
  if (!minted) {
    (void)core::write_all(err_fd, "error: failed to mint credential: " + minted.error().message() + "\n");
    return 1;
  }
  if (!core::write_all(out_fd, minted->credential + "\n")) {
    const std::string cause = std::error_code(errno, std::generic_category()).message();
    (void)core::write_all(err_fd, "error: failed to write credential: " + cause + "\n");
    return 1;
  }
  return 0;
}

}  // namespace qv::cli
