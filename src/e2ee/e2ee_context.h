// The end-to-end-encryption context of one daemon run: where the identity
// file is, the run's pairing context, and the slot of the pending enrollment
// ceremony. A run without a data directory has none and cannot enroll or
// open channels.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/guarded.h"
#include "core/secret.h"
#include "pairing/pairing_context.h"

namespace qv::e2ee {

// One pending enrollment ceremony.
struct E2eeEnrollment {
  core::SecretKey secret;                           // the ceremony's HMAC key
  std::chrono::steady_clock::time_point expires_at;  // 120 s after opening
  std::uint8_t failures = 0;                        // wrong MACs so far
};

// The monotonic clock of enrollment windows; tests put in their own time.
using EnrollmentClock = std::function<std::chrono::steady_clock::time_point()>;

struct E2eeContext {
  E2eeContext(std::filesystem::path identity_path, pairing::SharedPairingContext pairing)
      : identity_path(std::move(identity_path)), pairing(std::move(pairing)) {}

  const std::filesystem::path identity_path;
  const pairing::SharedPairingContext pairing;
  // Empty at start; opened, cancelled and used up by the enrollment ceremony,
  // also through a context that is otherwise read-only.
  mutable core::Guarded<std::optional<E2eeEnrollment>> enrollment;
  EnrollmentClock clock = [] { return std::chrono::steady_clock::now(); };
};

using SharedE2eeContext = std::shared_ptr<E2eeContext>;

// At daemon start, once the pairing context exists: the run's context with
// the identity path in `config_dir`, or none when there is no data directory,
// logged as WARN "E2EE unavailable: no identity path" {error} under
// `log_target` ("quillvane::relay" or "quillvane::local_server").
SharedE2eeContext new_e2ee_context(const std::optional<std::filesystem::path>& config_dir,
                                   pairing::SharedPairingContext pairing, std::string_view log_target);

}  // namespace qv::e2ee
