#include "e2ee/e2ee_error.h"

namespace qv::e2ee {

std::string E2eeError::message() const {
  switch (kind) {
    case Kind::NoConfigDir: return "could not resolve a config directory";
    case Kind::IdentityIo: return "e2ee identity io error at " + path.string() + ": " + detail;
    case Kind::IdentityParse:
      return "e2ee identity parse error at " + path.string() + " (" + detail +
             "); refusing to regenerate (delete the file to reset this daemon's E2EE identity and re-enroll "
             "devices)";
    case Kind::IdentityInconsistent:
      return "e2ee identity at " + path.string() +
             " is inconsistent (stored public key does not match the secret); refusing to use or regenerate it";
    case Kind::NonContributoryDh: return "e2ee handshake rejected: non-contributory DH output";
    case Kind::KeyDerivation: return "e2ee key derivation failed: " + detail;
    case Kind::CounterViolation:
      return "e2ee receive counter violation: expected " + std::to_string(expected) + ", got " +
             std::to_string(got);
    case Kind::AeadOpen: return "e2ee AEAD open failed (tampered or mismatched frame)";
  }
  return {};
}

}  // namespace qv::e2ee
