// A data directory with two paired phones, one of them enrolled for
// end-to-end encryption, and the daemon's identity; and the environment
// that tells the Node test phones of them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/base64.h"
#include "core/x25519.h"
#include "e2ee/e2ee_identity.h"
#include "pairing/pairing_store.h"
#include "support/node_script.h"

namespace qv::local {

struct TestDevices {
  std::string credential;  // the plain phone's
  std::string enrolled_id;
  std::string enrolled_credential;
  std::string enrolled_secret;  // the enrolled phone's static key
  std::string daemon_public;    // the identity's key

  test_support::EnvVars env() const {
    return {{"QV_CREDENTIAL", credential},
            {"QV_ENROLLED_ID", enrolled_id},
            {"QV_ENROLLED_CREDENTIAL", enrolled_credential},
            {"QV_ENROLLED_SECRET", enrolled_secret},
            {"QV_DAEMON_PUBLIC", daemon_public}};
  }
};

inline TestDevices make_test_devices(const std::filesystem::path& data_dir) {
  std::filesystem::create_directories(data_dir);
  std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all);
  TestDevices devices;
  auto store = pairing::open_pairing_store(data_dir);
  EXPECT_TRUE(store);
  if (!store) return devices;
  auto plain = pairing::mint_device_credential(*store, pairing::ProfileType::Local, "test phone", std::nullopt);
  EXPECT_TRUE(plain);
  if (plain) devices.credential = plain->credential;
  auto key = core::x25519_generate();
  auto enrolled = pairing::mint_device_credential(*store, pairing::ProfileType::Local, "sealed phone", std::nullopt);
  EXPECT_TRUE(key && enrolled);
  if (key && enrolled) {
    EXPECT_TRUE(pairing::enable_device_e2ee(*store, enrolled->device.device_id, core::base64url_encode(key->public_key)));
    devices.enrolled_id = enrolled->device.device_id;
    devices.enrolled_credential = enrolled->credential;
    devices.enrolled_secret = core::base64url_encode(key->secret.view());
  }
  auto identity = e2ee::mint_e2ee_identity(data_dir / "e2ee_identity.json");
  EXPECT_TRUE(identity);
  if (identity) devices.daemon_public = core::base64url_encode(identity->public_key);
  return devices;
}

}  // namespace qv::local
