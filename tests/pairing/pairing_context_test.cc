#include "pairing/pairing_context.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/log_capture.h"
#include "core/time.h"
#include "store_fixture.h"
#include "support/scoped_env.h"

namespace qv::pairing {
namespace {

namespace fs = std::filesystem;

using test_support::ScopedEnv;
using testing::device_with_credential;
using testing::read_text;
using testing::StoreTest;
using testing::write_text;

class ContextTest : public StoreTest {
 protected:
  // A context over a store file holding `devices`.
  SharedPairingContext context_with(std::vector<PairedDevice> devices) {
    PairingStore store{store_path(), std::move(devices)};
    EXPECT_TRUE(save_pairing_store(store));
    auto context = new_pairing_context("qv-test", dir());
    EXPECT_TRUE(context) << context.error().message();
    return *context;
  }
};

TEST_F(ContextTest, NewContextOpensTheStoreAndStartsWithEmptyTables) {
  ScopedEnv host("HOSTNAME", " build-box \n");
  auto context = new_pairing_context("qv-abc", dir());
  ASSERT_TRUE(context) << context.error().message();
  const PairingContext& c = **context;
  EXPECT_EQ(c.daemon_id, "qv-abc");
  EXPECT_EQ(c.machine_name, "build-box");
  EXPECT_EQ(c.store.lock()->path, dir() / "pairings.json");
  EXPECT_TRUE(c.store.lock()->devices.empty());
  EXPECT_FALSE(fs::exists(dir() / "pairings.json"));
  ASSERT_NE(c.e2ee_channels, nullptr);
  EXPECT_FALSE(has_e2ee_channel(*c.e2ee_channels, "any"));
  EXPECT_TRUE(c.client_auth_flags.lock()->empty());
  EXPECT_TRUE(c.client_devices.lock()->empty());
  EXPECT_TRUE(c.pending_relay_pairings.lock()->waiters.empty());
  EXPECT_TRUE(c.pending_relay_pairings.lock()->pairing_ids.empty());
  EXPECT_FALSE(c.e2ee_ceremony_notifier.lock()->has_value());
}

TEST_F(ContextTest, AStoreThatCannotBeOpenedStopsTheContext) {
  auto none = new_pairing_context("qv-abc", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "could not resolve a config directory");

  write_text(store_path(), "{\"version\":1,\"devices\":[{}]}");
  auto bad = open_pairing_store_at(store_path());
  auto context = new_pairing_context("qv-abc", dir());
  ASSERT_FALSE(bad);
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error().message(), bad.error().message());
  EXPECT_TRUE(context.error().message().starts_with("pairing store parse error at " + store_path().string() + ": "));
  EXPECT_EQ(read_text(store_path()), "{\"version\":1,\"devices\":[{}]}");
}

TEST_F(ContextTest, MachineNameFallbacks) {
  const fs::path file = dir() / "hostname";
  const fs::path missing = dir() / "missing";
  struct Case {
    const char* env;  // nullptr: unset
    const char* file_text;  // nullptr: no file
    std::string expected;
  };
  const std::vector<Case> cases = {
      {" laptop ", "from-file", "laptop"},
      {"\u3000名前\t", nullptr, "名前"},
      {"  ", nullptr, "quillvane machine"},
      {"  ", " from-file\n", "from-file"},
      {nullptr, "from-file\n", "from-file"},
      {"", "  \n", "quillvane machine"},
      {"\xff", "from-file", "from-file"},  // not UTF-8: as if unset
      {nullptr, "\xff\n", "quillvane machine"},
      {nullptr, nullptr, "quillvane machine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedEnv host("HOSTNAME", c.env);
    fs::remove(file);
    if (c.file_text) write_text(file, c.file_text);
    EXPECT_EQ(resolve_machine_name(c.file_text ? file : missing), c.expected);
  }
}

TEST_F(ContextTest, AVerifiedCredentialUpdatesLastSeenAndTheFile) {
  auto context = context_with({device_with_credential("d1", "cred-one"), device_with_credential("d2", "cred-two")});
  const std::string before = context->store.lock()->devices[1].last_seen_at;
  for (std::string_view presented : {"cred-two", "  cred-two  ", "cred-two\n", "\tcred-two\r\n", "\u00a0cred-two"}) {
    auto verified = verify_device_credential(*context, presented);
    ASSERT_TRUE(verified) << presented;
    EXPECT_EQ(verified->device_id, "d2");
    EXPECT_EQ(verified->profile_type, ProfileType::Relay);
  }
  const std::string seen = context->store.lock()->devices[1].last_seen_at;
  EXPECT_NE(seen, before);
  EXPECT_TRUE(core::parse_rfc3339(seen));
  EXPECT_EQ(context->store.lock()->devices[0].last_seen_at, "2024-05-01T10:00:00Z");
  auto on_disk = open_pairing_store_at(store_path());
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->devices[1].last_seen_at, seen);

  for (std::optional<std::string_view> refused :
       std::vector<std::optional<std::string_view>>{std::nullopt, "", "   ", "\n\t", "cred-twO", "cred-tw", "x"}) {
    EXPECT_FALSE(verify_device_credential(*context, refused)) << refused.value_or("(absent)");
  }
}

TEST_F(ContextTest, ABlankCredentialIsRefusedWithoutTheStoreLock) {
  auto context = context_with({device_with_credential("d1", "c")});
  auto held = context->store.lock();
  std::optional<VerifiedDevice> blank = VerifiedDevice{"unset", ProfileType::Local};
  std::thread t([&] { blank = verify_device_credential(*context, " \n"); });
  t.join();  // would never end if the check waited for the lock held here
  EXPECT_EQ(blank, std::nullopt);
}

TEST_F(ContextTest, ACheckStillPassesWhenTheFileCannotBeWritten) {
  auto context = context_with({device_with_credential("d1", "cred")});
  const std::string file_before = read_text(store_path());
  block_saves(store_path());
  auto verified = verify_device_credential(*context, "cred");
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->device_id, "d1");
  EXPECT_NE(context->store.lock()->devices[0].last_seen_at, "2024-05-01T10:00:00Z");
  EXPECT_EQ(stored_text(store_path()), file_before);
}

TEST_F(ContextTest, MintedCredentialsVerify) {
  auto context = context_with({});
  auto local = mint_local_device_credential(*context, "Pixel", std::string("claim-key"));
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(local->credential.size(), 43u);
  auto verified = verify_device_credential(*context, "\n " + local->credential + " \n");
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->device_id, local->device_id);
  EXPECT_EQ(verified->profile_type, ProfileType::Local);

  // Every one-character change is refused.
  std::string changed = local->credential;
  for (std::size_t i = 0; i < changed.size(); ++i) {
    const char original = changed[i];
    changed[i] = original == 'A' ? 'B' : 'A';
    EXPECT_FALSE(verify_device_credential(*context, changed)) << i;
    changed[i] = original;
  }
  EXPECT_FALSE(verify_device_credential(*context, local->credential.substr(1)));
  EXPECT_FALSE(verify_device_credential(*context, local->credential + "A"));

  // A revoked row never verifies, even with its own credential.
  context->store.lock()->devices[0].revoked = true;
  EXPECT_FALSE(verify_device_credential(*context, local->credential));
}

TEST_F(ContextTest, MintingALocalDeviceReportsAFailedSave) {
  auto context = context_with({device_with_credential("d1", "c")});
  block_saves(store_path());
  auto failed = mint_local_device_credential(*context, "Pixel", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, PairingStoreError::Kind::Io);
  EXPECT_EQ(paired_device_count(*context), 1u);
}

TEST_F(ContextTest, CountAndListIncludeRevokedRows) {
  std::vector<PairedDevice> rows = {device_with_credential("d1", "a"), device_with_credential("d2", "b")};
  rows[0].revoked = true;
  auto context = context_with(rows);
  EXPECT_EQ(paired_device_count(*context), 2u);
  EXPECT_EQ(list_paired_devices(*context), rows);
}

TEST_F(ContextTest, EnrolledKeysOnlyForEnrolledLiveDevices) {
  std::vector<PairedDevice> rows = {device_with_credential("claimed", "a"), device_with_credential("enrolled", "b"),
                                    device_with_credential("revoked", "c"), device_with_credential("enrolled", "d"),
                                    device_with_credential("no-key", "e")};
  rows[0].device_pubkey = "claim-key";
  rows[1].device_pubkey = "enrolled-key";
  rows[1].e2ee = true;
  rows[2].device_pubkey = "revoked-key";
  rows[2].e2ee = true;
  rows[2].revoked = true;
  rows[3].device_pubkey = "second-row-key";
  rows[3].e2ee = true;
  rows[4].e2ee = true;
  auto context = context_with(rows);
  EXPECT_EQ(enrolled_device_pubkey(*context, "claimed"), std::nullopt);
  EXPECT_EQ(enrolled_device_pubkey(*context, "enrolled"), "enrolled-key");
  EXPECT_EQ(enrolled_device_pubkey(*context, "revoked"), std::nullopt);
  EXPECT_EQ(enrolled_device_pubkey(*context, "no-key"), std::nullopt);
  EXPECT_EQ(enrolled_device_pubkey(*context, "unknown"), std::nullopt);
  EXPECT_EQ(enrolled_device_pubkey(*context, "ENROLLED"), std::nullopt);
}

TEST_F(ContextTest, ResetAfterRotate) {
  std::vector<PairedDevice> rows = {device_with_credential("plain", "a"), device_with_credential("claimed", "b")};
  auto context = context_with({rows[0]});
  EXPECT_EQ(reset_device_e2ee_after_rotate(*context), 0u);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});

  // Nothing to reset: not even a write (which would fail).
  block_saves(store_path());
  EXPECT_EQ(reset_device_e2ee_after_rotate(*context), 0u);
  unblock_saves(store_path());

  rows[1].device_pubkey = "claim-key";
  context = context_with(rows);
  EXPECT_EQ(reset_device_e2ee_after_rotate(*context), 1u);
  auto on_disk = open_pairing_store_at(store_path());
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->devices[1].device_pubkey, std::nullopt);
}

TEST_F(ContextTest, AResetWhoseSaveFailsIsReportedAndStaysInMemory) {
  std::vector<PairedDevice> rows = {device_with_credential("enrolled", "a")};
  rows[0].device_pubkey = "key";
  rows[0].e2ee = true;
  rows[0].e2ee_enabled_at = "2024-05-01T10:00:00Z";
  auto context = context_with(rows);
  const std::string before = read_text(store_path());
  block_saves(store_path());
  core::log::LogCapture logs("info");
  auto failed = reset_device_e2ee_after_rotate(*context);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, PairingStoreError::Kind::Io);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(logs.lines()[0].find("ERROR"), std::string::npos) << logs.lines()[0];
  EXPECT_NE(logs.lines()[0].find("quillvane::pairing"), std::string::npos) << logs.lines()[0];
  EXPECT_NE(logs.lines()[0].find("failed to reset device e2ee state after rotate"), std::string::npos);
  EXPECT_NE(logs.lines()[0].find(failed.error().message()), std::string::npos) << logs.lines()[0];
  EXPECT_EQ(stored_text(store_path()), before);
  EXPECT_FALSE(context->store.lock()->devices[0].e2ee);
  EXPECT_EQ(enrolled_device_pubkey(*context, "enrolled"), std::nullopt);
}

// No credential, salt or digest reaches a log line, at any level, on any path.
TEST_F(ContextTest, NothingSecretIsLogged) {
  core::log::LogCapture logs("trace");
  auto context = context_with({});
  auto minted = mint_local_device_credential(*context, "Pixel", std::nullopt);
  ASSERT_TRUE(minted);
  ASSERT_TRUE(authorize_client(*context, "c1", minted->credential));
  EXPECT_FALSE(authorize_client(*context, "c2", minted->credential + "x"));
  context->store.lock()->devices[0].e2ee = true;
  block_saves(store_path());
  EXPECT_FALSE(reset_device_e2ee_after_rotate(*context));
  const PairedDevice row = list_paired_devices(*context)[0];
  for (const std::string& line : logs.lines()) {
    for (const std::string& secret : {minted->credential, row.credential_salt, row.credential_hash}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace qv::pairing
