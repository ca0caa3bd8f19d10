#include "e2ee/e2ee_context.h"

#include "core/log.h"
#include "e2ee/e2ee_identity.h"

namespace qv::e2ee {

SharedE2eeContext new_e2ee_context(const std::optional<std::filesystem::path>& config_dir,
                                   pairing::SharedPairingContext pairing, std::string_view log_target) {
  auto path = e2ee_identity_path(config_dir);
  if (!path) {
    core::log::warn(log_target, "E2EE unavailable: no identity path", {{"error", path.error().message()}});
    return nullptr;
  }
  return std::make_shared<E2eeContext>(std::move(*path), std::move(pairing));
}

}  // namespace qv::e2ee
