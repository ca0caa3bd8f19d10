#include "pairing/pairing_store.h"
#include "pairing/pairing_context.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "core/files.h"
#include "core/log_capture.h"
#include "core/time.h"
#include "core/uuid.h"
#include "store_fixture.h"

namespace qv::pairing {
namespace {

namespace fs = std::filesystem;

using testing::device_with_credential;
using testing::mode_of;
using testing::read_text;
using testing::StoreTest;
using testing::write_text;

constexpr char kDefaultsRow[] = R"({
  "version": 1,
  "devices": [
    {
      "device_id": "0b7e6f5c-2a41-4c3e-9d1a-8f2b7c6d5e4f",
      "device_name": "Pixel",
      "profile_type": "local",
      "credential_salt": "BwcHBwcHBwcHBwcHBwcHBw",
      "credential_hash": "Zm9v",
      "created_at": "2024-05-01T10:00:00Z",
      "last_seen_at": "2024-05-02T10:00:00Z",
      "revoked": false,
      "e2ee": false,
      "e2ee_enabled_at": null
    }
  ]
})";

TEST_F(StoreTest, MissingFileOpensEmptyAndTheFirstMintCreatesFolderAndFile) {
  const fs::path path = dir() / "data" / "nested" / "pairings.json";
  auto store = open_pairing_store_at(path);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE(store->devices.empty());
  EXPECT_EQ(store->path, path);
  EXPECT_FALSE(fs::exists(dir() / "data"));

  auto minted = mint_device_credential(*store, ProfileType::Relay, "smoke", std::nullopt);
  ASSERT_TRUE(minted) << minted.error().message();
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  const std::string text = read_text(path);
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"devices\": [\n    {\n")) << text;
  EXPECT_FALSE(text.ends_with("\n"));

  auto reopened = open_pairing_store_at(path);
  ASSERT_TRUE(reopened);
  ASSERT_EQ(reopened->devices.size(), 1u);
  EXPECT_EQ(reopened->devices[0], minted->device);
}

TEST_F(StoreTest, AnExistingParentFolderKeepsItsMode) {
  fs::create_directory(dir() / "shared");
  fs::permissions(dir() / "shared", fs::perms(0755));
  PairingStore store{dir() / "shared" / "pairings.json", {}};
  ASSERT_TRUE(mint_device_credential(store, ProfileType::Relay, "smoke", std::nullopt));
  EXPECT_EQ(mode_of(dir() / "shared"), 0755u);
}

TEST_F(StoreTest, OpenFromTheDataFolder) {
  auto none = open_pairing_store(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, PairingStoreError::Kind::NoConfigDir);
  EXPECT_EQ(none.error().message(), "could not resolve a config directory");

  auto store = open_pairing_store(dir());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->path, dir() / "pairings.json");
}

TEST_F(StoreTest, VersionIsRequiredButNotCheckedAndAlwaysWrittenAsOne) {
  write_text(store_path(), R"({"version": 7})");
  auto store = open_pairing_store_at(store_path());
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE(store->devices.empty());
  ASSERT_TRUE(save_pairing_store(*store));
  EXPECT_EQ(read_text(store_path()), "{\n  \"version\": 1,\n  \"devices\": []\n}");
}

TEST_F(StoreTest, RowDefaultsAreReadAndWrittenBack) {
  write_text(store_path(), R"({"version":1,"extra":{"x":1},"devices":[{"device_id":"0b7e6f5c-2a41-4c3e-9d1a-8f2b7c6d5e4f",
    "device_name":"Pixel","profile_type":"local","credential_salt":"BwcHBwcHBwcHBwcHBwcHBw","credential_hash":"Zm9v",
    "created_at":"2024-05-01T10:00:00Z","last_seen_at":"2024-05-02T10:00:00Z","unknown":[1,2]}]})");
  auto store = open_pairing_store_at(store_path());
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_EQ(store->devices.size(), 1u);
  const PairedDevice& row = store->devices[0];
  EXPECT_FALSE(row.revoked);
  EXPECT_FALSE(row.e2ee);
  EXPECT_EQ(row.device_pubkey, std::nullopt);
  EXPECT_EQ(row.e2ee_enabled_at, std::nullopt);
  EXPECT_EQ(row.profile_type, ProfileType::Local);

  ASSERT_TRUE(save_pairing_store(*store));
  EXPECT_EQ(read_text(store_path()), kDefaultsRow);
}

TEST_F(StoreTest, NullOptionalsReadAsNoneAndEveryFieldIsWrittenInOrder) {
  write_text(store_path(), R"({"version":1,"devices":[{"device_id":"0b7e6f5c-2a41-4c3e-9d1a-8f2b7c6d5e4f",
    "device_name":"Pixel","profile_type":"local","credential_salt":"BwcHBwcHBwcHBwcHBwcHBw","credential_hash":"Zm9v",
    "device_pubkey":null,"created_at":"2024-05-01T10:00:00Z","last_seen_at":"2024-05-02T10:00:00Z",
    "revoked":false,"e2ee":false,"e2ee_enabled_at":null}]})");
  auto store = open_pairing_store_at(store_path());
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE(save_pairing_store(*store));
  EXPECT_EQ(read_text(store_path()), kDefaultsRow);

  PairedDevice& row = store->devices[0];
  row.device_pubkey = "a\"b";
  row.revoked = true;
  row.e2ee = true;
  row.e2ee_enabled_at = "2024-05-03T10:00:00.5Z";
  ASSERT_TRUE(save_pairing_store(*store));
  const std::string text = read_text(store_path());
  EXPECT_NE(text.find("      \"credential_hash\": \"Zm9v\",\n      \"device_pubkey\": \"a\\\"b\",\n"
                      "      \"created_at\": \"2024-05-01T10:00:00Z\",\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("      \"revoked\": true,\n      \"e2ee\": true,\n"
                             "      \"e2ee_enabled_at\": \"2024-05-03T10:00:00.5Z\"\n    }\n  ]\n}"))
      << text;
  auto again = open_pairing_store_at(store_path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->devices, store->devices);
}

// Every refusal leaves the file as it was; the message has the path and the
// position, and never the misplaced value.
TEST_F(StoreTest, FilesThatAreNotStoresAreRefusedAndKept) {
  const std::string row_head =
      R"({"device_id":"d1","device_name":"n","profile_type":"relay","credential_salt":"BwcHBwcHBwcHBwcHBwcHBw",)";
  const std::string row_tail = R"("created_at":"t","last_seen_at":"t"})";
  struct Case {
    std::string name;
    std::string text;
    std::string message;  // after "pairing store parse error at {path}: "
  };
  const std::vector<Case> cases = {
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
      {"white space only", " \n", "EOF while parsing a value at line 2 column 0"},
      {"no version", R"({"devices":[]})", "missing field `version` at line 1 column 14"},
      {"repeated version", R"({"version":1,"version":1})", "duplicate field `version` at line 1 column 22"},
      {"repeated devices", R"({"version":1,"devices":[],"devices":[]})",
       "duplicate field `devices` at line 1 column 35"},
      {"version of the wrong type", R"({"version":"1"})",
       "invalid type: a string, expected u32 at line 1 column 14"},
      {"negative version", R"({"version":-1})", "invalid value: an integer, expected u32 at line 1 column 13"},
      {"not an object", R"([])", "invalid length 0, expected struct StoreFile with 2 elements at line 1 column 2"},
      {"row without created_at",
       R"({"version":1,"devices":[{"device_id":"d1","device_name":"n","profile_type":"relay","credential_salt":"s","credential_hash":"h","last_seen_at":"t"}]})",
       "missing field `created_at` at line 1 column 146"},
      {"repeated key in a row", R"({"version":1,"devices":[)" + row_head + R"("credential_hash":"SECRETDIGEST","credential_hash":"x",)" + row_tail + "]}",
       "duplicate field `credential_hash` at line 1 column 176"},
      {"unknown profile type",
       R"({"version":1,"devices":[{"device_id":"d1","device_name":"n","profile_type":"cloud"}]})",
       "unknown variant, expected `local` or `relay` at line 1 column 82"},
      {"digest of the wrong type", R"({"version":1,"devices":[)" + row_head + R"("credential_hash":["SECRETDIGEST"],)" + row_tail + "]}",
       "invalid type: sequence, expected a string at line 1 column 144"},
      {"misplaced digest", R"({"version":1,"devices":[)" + row_head + R"("credential_hash":"h","revoked":"SECRETDIGEST",)" + row_tail + "]}",
       "invalid type: a string, expected a boolean at line 1 column 172"},
      {"devices not a list", R"({"version":1,"devices":{}})", "invalid type: map, expected a sequence at line 1 column 23"},
      {"trailing text", R"({"version":1} x)", "trailing characters at line 1 column 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(store_path(), c.text);
    auto store = open_pairing_store_at(store_path());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, PairingStoreError::Kind::Parse);
    EXPECT_EQ(store.error().message(), "pairing store parse error at " + store_path().string() + ": " + c.message);
    EXPECT_EQ(store.error().message().find("SECRETDIGEST"), std::string::npos);
    auto context = new_pairing_context("qv-test", dir());
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().message(), store.error().message());
    EXPECT_EQ(read_text(store_path()), c.text);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
}

TEST_F(StoreTest, UnreadableFilesAreIoErrorsAndKept) {
  write_text(store_path(), "{\"version\":1,\"devices\":[],\"x\":\"\xff\"}");
  auto not_utf8 = open_pairing_store_at(store_path());
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().kind, PairingStoreError::Kind::Io);
  EXPECT_EQ(not_utf8.error().message(),
            "pairing store io error at " + store_path().string() + ": stream did not contain valid UTF-8");
  auto context = new_pairing_context("qv-test", dir());
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error().message(), not_utf8.error().message());
  EXPECT_EQ(read_text(store_path()), "{\"version\":1,\"devices\":[],\"x\":\"\xff\"}");

  // Only "does not exist" is an empty store: a path whose metadata cannot be
  // read could hide every pairing, and a save would drop them.
  const fs::path loop = dir() / "loop.json";
  fs::create_symlink(loop, loop);
  auto looped = open_pairing_store_at(loop);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind, PairingStoreError::Kind::Io);
  EXPECT_EQ(looped.error().message(),
            "pairing store io error at " + loop.string() + ": Too many levels of symbolic links");
  EXPECT_TRUE(fs::is_symlink(loop));

  const fs::path beneath_file = dir() / "file" / "pairings.json";
  write_text(dir() / "file", "x");
  auto not_dir = open_pairing_store_at(beneath_file);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().kind, PairingStoreError::Kind::Io);

  fs::create_directory(dir() / "folder");
  auto folder = open_pairing_store_at(dir() / "folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "pairing store io error at " + (dir() / "folder").string() + ": Is a directory");
}

TEST_F(StoreTest, AFailedSaveLeavesNoTemporaryBehind) {
  const fs::path path = dir() / "store.dat";
  PairingStore store{path, {}};
  block_saves(path);
  auto failed = save_pairing_store(store);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, PairingStoreError::Kind::Io);
  EXPECT_EQ(failed.error().message(), "pairing store io error at " + path.string() + ": Is a directory");
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  unblock_saves(path);
  ASSERT_TRUE(save_pairing_store(store));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

TEST_F(StoreTest, AParentThatIsAFileFailsWithTheParentPath) {
  write_text(dir() / "file", "x");
  PairingStore store{dir() / "file" / "pairings.json", {}};
  auto failed = save_pairing_store(store);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("pairing store io error at " + (dir() / "file").string() + ": "))
      << failed.error().message();
}

// Writers that fail at one step of replacing the file; the one whose folder
// sync fails has already put the new file in place.
fs::path a_temporary(const fs::path& path) { return core::writer_temporary_path(path, 7); }

std::expected<void, core::FileError> folder_sync_fails(const fs::path& path, std::string_view bytes) {
  if (auto written = core::atomic_write(path, bytes); !written) return written;
  return std::unexpected(core::FileError{path.parent_path(), std::make_error_code(std::errc::io_error)});
}
std::expected<void, core::FileError> rename_fails(const fs::path& path, std::string_view) {
  return std::unexpected(core::FileError{path, std::make_error_code(std::errc::cross_device_link)});
}
std::expected<void, core::FileError> temporary_fails(const fs::path& path, std::string_view) {
  return std::unexpected(core::FileError{a_temporary(path), std::make_error_code(std::errc::no_space_on_device)});
}

TEST_F(StoreTest, OnceTheRenameIsDoneTheSaveStandsEvenIfTheFolderSyncFails) {
  PairingStore store{store_path(), {}};
  ASSERT_TRUE(mint_device_credential(store, ProfileType::Relay, "first", std::nullopt));
  const std::string before = read_text(store_path());
  ASSERT_TRUE(mint_device_credential(store, ProfileType::Relay, "second", std::nullopt));
  const std::string after = read_text(store_path());
  write_text(store_path(), before);

  struct Row {
    const char* name;
    StoreFileWriter write;
    bool saved;
    fs::path error_path;
  };
  const Row rows[] = {
      {"folder sync fails after the rename", folder_sync_fails, true, dir()},
      {"rename fails", rename_fails, false, store_path()},
      {"temporary fails", temporary_fails, false, a_temporary(store_path())},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_text(store_path(), before);
    core::log::LogCapture log("info");
    auto saved = save_pairing_store(store, row.write);
    EXPECT_EQ(saved.has_value(), row.saved);
    const std::string reported = "pairing store io error at " + row.error_path.string() + ": ";
    if (row.saved) {
      // Memory and file agree: the caller keeps its change.
      EXPECT_EQ(read_text(store_path()), after);
      EXPECT_TRUE(log.contains("ERROR quillvane::pairing: pairing store written, but its folder could not be synced"))
          << ::testing::PrintToString(log.lines());
      EXPECT_TRUE(log.contains(reported));
    } else {
      EXPECT_EQ(read_text(store_path()), before);
      EXPECT_TRUE(saved.error().message().starts_with(reported)) << saved.error().message();
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

TEST_F(StoreTest, MintedRowsHoldOnlyASaltedDigestOfTheCredential) {
  PairingStore store{store_path(), {}};
  auto first = mint_device_credential(store, ProfileType::Relay, "smoke", std::nullopt);
  auto second = mint_device_credential(store, ProfileType::Local, "Pixel 8", std::string("pubkey text"));
  ASSERT_TRUE(first && second);
  const std::regex b64url("[A-Za-z0-9_-]+");
  for (const MintedDevice* m : {&*first, &*second}) {
    EXPECT_EQ(m->credential.size(), 43u);
    EXPECT_TRUE(std::regex_match(m->credential, b64url)) << m->credential;
    EXPECT_EQ(m->device.credential_salt.size(), 22u);
    auto salt = core::base64url_decode(m->device.credential_salt);
    ASSERT_TRUE(salt);
    core::Bytes input = *salt;
    input.insert(input.end(), m->credential.begin(), m->credential.end());
    EXPECT_EQ(m->device.credential_hash, core::base64url_encode(core::sha256(input)));
    EXPECT_EQ(core::parse_uuid(m->device.device_id).has_value(), true);
    EXPECT_EQ(m->device.device_id, core::parse_uuid(m->device.device_id)->hyphenated());
    EXPECT_EQ(m->device.device_id[14], '4');
    EXPECT_EQ(m->device.created_at, m->device.last_seen_at);
    EXPECT_FALSE(m->device.revoked || m->device.e2ee || m->device.e2ee_enabled_at);
  }
  EXPECT_EQ(first->device.profile_type, ProfileType::Relay);
  EXPECT_EQ(first->device.device_pubkey, std::nullopt);
  EXPECT_EQ(second->device.profile_type, ProfileType::Local);
  EXPECT_EQ(second->device.device_name, "Pixel 8");
  EXPECT_EQ(second->device.device_pubkey, "pubkey text");
  EXPECT_NE(first->device.device_id, second->device.device_id);
  EXPECT_NE(first->credential, second->credential);

  const std::string text = read_text(store_path());
  EXPECT_EQ(text.find(first->credential), std::string::npos);
  EXPECT_EQ(text.find(second->credential), std::string::npos);
  EXPECT_EQ(store.devices.back(), second->device);
}

TEST_F(StoreTest, AMintWhoseSaveFailsLeavesNoRow) {
  PairingStore store{store_path(), {}};
  ASSERT_TRUE(mint_device_credential(store, ProfileType::Relay, "kept", std::nullopt));
  const std::string before = read_text(store_path());
  block_saves(store_path());
  auto failed = mint_device_credential(store, ProfileType::Relay, "lost", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, PairingStoreError::Kind::Io);
  EXPECT_EQ(failed.error().path, store_path());
  ASSERT_EQ(store.devices.size(), 1u);
  EXPECT_EQ(store.devices[0].device_name, "kept");
  EXPECT_EQ(stored_text(store_path()), before);

  // The next save writes what is in memory: still only the one device.
  unblock_saves(store_path());
  ASSERT_TRUE(save_pairing_store(store));
  EXPECT_EQ(read_text(store_path()), before);
}

TEST_F(StoreTest, ARandomSourceFailureIsRngAndChangesNothing) {
  static int calls_until_failure;
  RandomFill failing = [](std::span<std::uint8_t> out) -> std::expected<void, core::CryptoError> {
    if (calls_until_failure-- == 0) return std::unexpected(core::CryptoError{"OS CSPRNG failure"});
    return core::try_fill_random(out);
  };
  // The credential, the salt and the device id draws.
  for (int failing_draw : {0, 1, 2}) {
    SCOPED_TRACE(failing_draw);
    PairingStore store{store_path(), {}};
    calls_until_failure = failing_draw;
    auto failed = mint_device_credential(store, ProfileType::Relay, "smoke", std::nullopt, failing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, PairingStoreError::Kind::Rng);
    EXPECT_EQ(failed.error().message(), "secure RNG failure");
    EXPECT_TRUE(store.devices.empty());
    EXPECT_FALSE(fs::exists(store_path()));
  }
}

TEST(CredentialCheck, OnlyTheRightTextOfALiveRowWithDecodableDigestMatches) {
  PairingStore store{"/nonexistent/pairings.json",
                     {device_with_credential("revoked", "secret-r"), device_with_credential("padded-salt", "secret-p"),
                      device_with_credential("bad-hash", "secret-h"), device_with_credential("short-hash", "secret-s"),
                      device_with_credential("good", "secret-g", 9), device_with_credential("good-twin", "secret-g", 9)}};
  store.devices[0].revoked = true;
  store.devices[1].credential_salt += "==";
  store.devices[2].credential_hash[42] = 'B';  // spare low bits set: not canonical
  store.devices[3].credential_hash.resize(42);
  for (std::string_view refused : {"secret-r", "secret-p", "secret-h", "secret-s", "secret-G", "secret-g ", "secret-",
                                   "secret-gg", ""}) {
    EXPECT_EQ(find_device_by_credential(store, refused), nullptr) << refused;
  }
  const PairedDevice* found = find_device_by_credential(store, "secret-g");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->device_id, "good");  // the first match in store order
}

TEST_F(StoreTest, EnablingEndToEndEncryption) {
  PairingStore store{store_path(), {device_with_credential("d1", "c1"), device_with_credential("d2", "c2")}};
  store.devices[1].revoked = true;
  const std::string key32 = core::base64url_encode(core::Bytes(32, 0x11));
  struct Refusal {
    std::string device_id;
    std::string key;
    PairingStoreError::Kind kind;
    std::string message;  // exact, or the prefix when it ends with ": "
  };
  const std::vector<Refusal> refusals = {
      {"d1", core::base64url_encode(core::Bytes(31, 1)), PairingStoreError::Kind::InvalidPubkey,
       "invalid device pubkey: expected 32 bytes, got 31"},
      {"d1", core::base64url_encode(core::Bytes(33, 1)), PairingStoreError::Kind::InvalidPubkey,
       "invalid device pubkey: expected 32 bytes, got 33"},
      {"d1", core::base64_encode(core::Bytes(32, 1)), PairingStoreError::Kind::InvalidPubkey,
       "invalid device pubkey: not base64url: "},
      {"unknown", core::base64url_encode(core::Bytes(31, 1)), PairingStoreError::Kind::InvalidPubkey,
       "invalid device pubkey: expected 32 bytes, got 31"},
      {"unknown", key32, PairingStoreError::Kind::UnknownDevice, "unknown device id unknown"},
      {"d2", key32, PairingStoreError::Kind::RevokedDevice, "device d2 is revoked"},
  };
  const std::vector<PairedDevice> before = store.devices;
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.message);
    auto failed = enable_device_e2ee(store, r.device_id, r.key);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, r.kind);
    if (r.message.ends_with(": ")) {
      EXPECT_TRUE(failed.error().message().starts_with(r.message)) << failed.error().message();
      EXPECT_GT(failed.error().message().size(), r.message.size());
    } else {
      EXPECT_EQ(failed.error().message(), r.message);
    }
    EXPECT_EQ(store.devices, before);
  }
  EXPECT_FALSE(fs::exists(store_path()));

  ASSERT_TRUE(enable_device_e2ee(store, "d1", key32));
  EXPECT_TRUE(store.devices[0].e2ee);
  EXPECT_EQ(store.devices[0].device_pubkey, key32);
  ASSERT_TRUE(store.devices[0].e2ee_enabled_at);
  EXPECT_TRUE(core::parse_rfc3339(*store.devices[0].e2ee_enabled_at));
  auto reread = open_pairing_store_at(store_path());
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->devices, store.devices);
}

TEST_F(StoreTest, AnEnrollmentWhoseSaveFailsIsUndone) {
  PairingStore store{store_path(), {device_with_credential("d1", "c1")}};
  store.devices[0].device_pubkey = "from the pairing claim";
  ASSERT_TRUE(save_pairing_store(store));
  const std::string before_text = read_text(store_path());
  const std::vector<PairedDevice> before = store.devices;
  block_saves(store_path());
  auto failed = enable_device_e2ee(store, "d1", core::base64url_encode(core::Bytes(32, 0x22)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, PairingStoreError::Kind::Io);
  EXPECT_EQ(store.devices, before);
  EXPECT_EQ(stored_text(store_path()), before_text);
}

TEST(ClearDeviceE2ee, ClearsAndCountsEveryRowWithAnyOfTheThreeFields) {
  PairingStore store{"/nonexistent/pairings.json",
                     {device_with_credential("plain", "c"), device_with_credential("claim-key", "c"),
                      device_with_credential("enrolled", "c"), device_with_credential("revoked", "c"),
                      device_with_credential("time-only", "c")}};
  store.devices[1].device_pubkey = "k";
  store.devices[2].device_pubkey = "k";
  store.devices[2].e2ee = true;
  store.devices[2].e2ee_enabled_at = "t";
  store.devices[3] = store.devices[2];
  store.devices[3].device_id = "revoked";
  store.devices[3].revoked = true;
  store.devices[4].e2ee_enabled_at = "t";
  EXPECT_EQ(clear_device_e2ee(store), 4u);
  for (const PairedDevice& d : store.devices) {
    EXPECT_FALSE(d.e2ee) << d.device_id;
    EXPECT_EQ(d.device_pubkey, std::nullopt) << d.device_id;
    EXPECT_EQ(d.e2ee_enabled_at, std::nullopt) << d.device_id;
  }
  EXPECT_TRUE(store.devices[3].revoked);
  EXPECT_EQ(clear_device_e2ee(store), 0u);
}

}  // namespace
}  // namespace qv::pairing
