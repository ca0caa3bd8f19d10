// `quillvane run --local` with a paired phone that is not enrolled
// (tests/local/local_e2ee_gate.mjs): it cannot skip the handshake of a
// provisional "/?e2ee=1" connection with a plaintext "auth", and the e2ee
// commands reach the local daemon's control channel.
#include <gtest/gtest.h>

#include "e2ee/e2ee_identity.h"
#include "pairing/pairing_store.h"
#include "support/node_script.h"
#include "support/temp_dir.h"

namespace qv::local {
namespace {

TEST(LocalE2eeGate, AnUnenrolledPhoneMustHandshakeOnTheProvisionalFormAndE2eeStatusReachesTheDaemon) {
  test_support::TempDir home;
  const auto data_dir = home.path() / ".quillvane";
  std::filesystem::create_directories(data_dir);
  std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all);
  auto store = pairing::open_pairing_store(data_dir);
  ASSERT_TRUE(store);
  auto phone = pairing::mint_device_credential(*store, pairing::ProfileType::Local, "plain phone", std::nullopt);
  ASSERT_TRUE(phone);
  ASSERT_TRUE(e2ee::mint_e2ee_identity(data_dir / "e2ee_identity.json"));

  auto ran = test_support::run_node_script("tests/local/local_e2ee_gate.mjs", {},
                                           {{"QV_BIN", QV_QUILLVANE_BIN},
                                            {"QV_HOME", home.path().string()},
                                            {"QV_CREDENTIAL", phone->credential},
                                            {"QV_DEVICE_ID", phone->device.device_id}});
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->status.success()) << ran->out << ran->err;
}

}  // namespace
}  // namespace qv::local
