// A data directory as a user's machine has it after pairing phones: an
// end-to-end-encryption identity and pairings.json with a plain device, a
// second plain device, a revoked one and one enrolled for end-to-end
// encryption (whose static key the test holds, as its phone would).
#pragma once

#include <filesystem>
#include <string>

#include "core/x25519.h"
#include "json/json.h"

namespace qv::client::testing {

struct PairedPhone {
  std::string device_id;
  std::string credential;
};

struct PairedHome {
  PairedPhone plain;
  PairedPhone other;
  PairedPhone revoked;
  PairedPhone enrolled;
  core::X25519KeyPair enrolled_static;    // the enrolled phone's own key pair
  core::X25519PublicKey identity_public;  // the daemon's identity

  // Everything above, keys in base64url, for a test phone in another process.
  json::Json to_json() const;
};

// Writes config_dir/pairings.json and config_dir/e2ee_identity.json.
PairedHome write_paired_home(const std::filesystem::path& config_dir);

}  // namespace qv::client::testing
