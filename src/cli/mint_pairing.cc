#include "cli/mint_pairing.h"

#include <cerrno>
#include <system_error>

#include "core/fd.h"
#include "pairing/pairing_store.h"

namespace qv::cli {

int mint_pairing(const std::filesystem::path& path, const std::string& device_name, int out_fd, int err_fd) {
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
