// The store of paired phones, `pairings.json`: one row per device with a
// salted SHA-256 digest of its credential (never the credential itself), its
// pairing route, timestamps and end-to-end-encryption state. The whole file is
// rewritten from memory after every change.
//
// The functions here work on a store held by one owner and take no lock; the
// daemon's shared store sits behind the pairing context's store lock
// (pairing_context.h), whose holders call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto_error.h"
#include "core/files.h"
#include "core/random.h"

namespace qv::pairing {

// How a device was paired: "local" by a claim on the local network, "relay"
// through the relay or by the hidden mint-pairing command.
enum class ProfileType { Local, Relay };

std::string_view profile_type_name(ProfileType type);

// One row, fields in the order of the JSON keys as written.
struct PairedDevice {
  std::string device_id;  // lower-case hyphenated v4 UUID
  std::string device_name;
  ProfileType profile_type = ProfileType::Relay;
  std::string credential_salt;  // base64url (no padding) of 16 random bytes
  std::string credential_hash;  // base64url of SHA-256(salt bytes ++ credential text)
  std::optional<std::string> device_pubkey;  // left out of the file when none
  std::string created_at;
  std::string last_seen_at;
  bool revoked = false;
  bool e2ee = false;
  std::optional<std::string> e2ee_enabled_at;  // always written, null when none

  friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

struct PairingStore {
  std::filesystem::path path;
  std::vector<PairedDevice> devices;  // file order; new rows go at the end
};

struct PairingStoreError {
  enum class Kind { NoConfigDir, Io, Parse, Rng, UnknownDevice, RevokedDevice, InvalidPubkey };
  Kind kind;
  std::filesystem::path path;  // Io, Parse
  std::string detail;          // Io, Parse: the cause; Unknown/RevokedDevice: the id; InvalidPubkey: the reason

  // The display text, e.g. "pairing store io error at {path}: {cause}".
  std::string message() const;
};

inline constexpr char kPairingStoreFileName[] = "pairings.json";

// `config_dir`/pairings.json; NoConfigDir without a data directory.
std::expected<PairingStore, PairingStoreError> open_pairing_store(
    const std::optional<std::filesystem::path>& config_dir);

// A file that does not exist is an empty store (nothing is created). Any other
// failure to reach or read the file is Io, text that is not UTF-8 included; a
// file that is not a store is Parse. Neither writes anything.
std::expected<PairingStore, PairingStoreError> open_pairing_store_at(const std::filesystem::path& path);

// The written form: {"version": 1, "devices": [...]}, two-space indentation,
// no line break after the closing brace.
std::string serialize_pairing_store(const PairingStore& store);

// How a save puts its text in place: core::atomic_write (a temporary of the
// writer's own, written and synced, renamed over the file, the folder
// synced); tests put in one that fails at a chosen step.
using StoreFileWriter = std::expected<void, core::FileError> (*)(const std::filesystem::path& path,
                                                                std::string_view bytes);

// Writes the whole store (0600, synced, renamed over the file); a missing
// parent folder is created 0700. The file keeps its last content on failure.
// Once the rename is done the file holds the new store, so a folder sync
// that fails after it is logged at ERROR and the save counts as made: the
// caller keeps the change, and memory says what the file says.
std::expected<void, PairingStoreError> save_pairing_store(const PairingStore& store,
                                                          StoreFileWriter write = core::atomic_write);

// The random source minting draws from; tests put a failing one in.
using RandomFill = std::expected<void, core::CryptoError> (*)(std::span<std::uint8_t>);

struct MintedDevice {
  PairedDevice device;     // a copy of the new row
  std::string credential;  // 43 characters; shown once, never stored
};

// Adds a device with a fresh credential and saves. A failed draw is Rng and
// changes nothing; a failed save takes the row out again and is returned.
std::expected<MintedDevice, PairingStoreError> mint_device_credential(
    PairingStore& store, ProfileType profile_type, std::string device_name,
    std::optional<std::string> device_pubkey, RandomFill fill = core::try_fill_random);

// The row whose digest matches `credential` (already trimmed, not empty):
// revoked rows and rows whose salt or digest does not decode are skipped; each
// digest is compared in constant time. No write, no timestamp.
const PairedDevice* find_device_by_credential(const PairingStore& store, std::string_view credential);

// Records an enrolled key: the key must be base64url of 32 bytes and the
// device known and not revoked (else InvalidPubkey, UnknownDevice,
// RevokedDevice, nothing changed). A failed save restores the row's three
// end-to-end-encryption fields and is returned.
std::expected<void, PairingStoreError> enable_device_e2ee(PairingStore& store, std::string_view device_id,
                                                          std::string_view device_pubkey);

// Clears `e2ee`, `device_pubkey` and `e2ee_enabled_at` on every row that has
// any of them (revoked rows alike), in memory; the number of rows changed.
std::size_t clear_device_e2ee(PairingStore& store);

}  // namespace qv::pairing
