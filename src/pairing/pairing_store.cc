#include "pairing/pairing_store.h"

#include <cerrno>
#include <system_error>
#include <tuple>

#include <sys/stat.h>

#include "core/files.h"
#include "core/log.h"
#include "core/utf8.h"
#include "json/codec.h"
#include "json/writer.h"
#include "protocol/read_error.h"

namespace qv::pairing {
namespace {

// The file as read: `version` must be there but its value is not kept.
struct StoreFile {
  std::uint32_t version = 0;
  std::vector<PairedDevice> devices;
};

}  // namespace
}  // namespace qv::pairing

template <>
struct qv::json::EnumNames<qv::pairing::ProfileType> {
  static constexpr std::array<std::string_view, 2> names = {"local", "relay"};
};

template <>
struct qv::json::Record<qv::pairing::PairedDevice> {
  using C = qv::pairing::PairedDevice;
  static constexpr std::string_view name = "PairedDevice";
  static constexpr auto fields = std::tuple{
      req("device_id", &C::device_id),         req("device_name", &C::device_name),
      req("profile_type", &C::profile_type),   req("credential_salt", &C::credential_salt),
      req("credential_hash", &C::credential_hash), opt("device_pubkey", &C::device_pubkey),
      req("created_at", &C::created_at),       req("last_seen_at", &C::last_seen_at),
      dflt("revoked", &C::revoked),            dflt("e2ee", &C::e2ee),
      opt("e2ee_enabled_at", &C::e2ee_enabled_at)};
};

template <>
struct qv::json::Record<qv::pairing::StoreFile> {
  using C = qv::pairing::StoreFile;
  static constexpr std::string_view name = "StoreFile";
  static constexpr auto fields = std::tuple{req("version", &C::version), dflt("devices", &C::devices)};
};

namespace qv::pairing {
namespace {

namespace fs = std::filesystem;

PairingStoreError io_error(const fs::path& path, std::string cause) {
  return PairingStoreError{PairingStoreError::Kind::Io, path, std::move(cause)};
}

json::Json row_value(const PairedDevice& device) {
  json::Json row = json::to_value(device);
  // The last key: written as null rather than left out like `device_pubkey`.
  if (!device.e2ee_enabled_at) row["e2ee_enabled_at"] = nullptr;
  return row;
}

// Creates a missing parent folder 0700; an existing one keeps its mode (it
// may be any folder the mint-pairing command was pointed into).
std::expected<void, PairingStoreError> ensure_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  const fs::file_type type = fs::status(parent, ec).type();
  if (type == fs::file_type::directory) return {};
  if (type == fs::file_type::not_found) {
    if (auto made = core::create_private_dir(parent); !made) {
      return std::unexpected(io_error(parent, made.error().os_text()));
    }
    return {};
  }
  if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
  return std::unexpected(io_error(parent, ec.message()));
}

}  // namespace

std::string_view profile_type_name(ProfileType type) { return json::enum_name(type); }

std::string PairingStoreError::message() const {
  switch (kind) {
    case Kind::NoConfigDir: return "could not resolve a config directory";
    case Kind::Io: return "pairing store io error at " + path.string() + ": " + detail;
    case Kind::Parse: return "pairing store parse error at " + path.string() + ": " + detail;
    case Kind::Rng: return "secure RNG failure";
    case Kind::UnknownDevice: return "unknown device id " + detail;
    case Kind::RevokedDevice: return "device " + detail + " is revoked";
    case Kind::InvalidPubkey: return "invalid device pubkey: " + detail;
  }
  return {};
}

std::expected<PairingStore, PairingStoreError> open_pairing_store(const std::optional<fs::path>& config_dir) {
  if (!config_dir) return std::unexpected(PairingStoreError{PairingStoreError::Kind::NoConfigDir, {}, {}});
  return open_pairing_store_at(*config_dir / kPairingStoreFileName);
}

std::expected<PairingStore, PairingStoreError> open_pairing_store_at(const fs::path& path) {
  // Only a file that plainly does not exist is an empty store: any other
  // failure may hide paired devices, which the next save would then drop.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return PairingStore{path, {}};
    return std::unexpected(io_error(path, std::error_code(err, std::generic_category()).message()));
  }
  auto text = core::read_file(path);
  if (!text) return std::unexpected(io_error(path, text.error().os_text()));
  if (!core::is_valid_utf8(*text)) return std::unexpected(io_error(path, "stream did not contain valid UTF-8"));
  auto file = json::read_text<StoreFile>(*text);
  if (!file) {
    // The reader quotes misplaced values; in this file they may be salts or
    // digests, so the message keeps only the fault and its position.
    return std::unexpected(
        PairingStoreError{PairingStoreError::Kind::Parse, path, protocol::loggable_error_text(file.error())});
  }
  return PairingStore{path, std::move(file->devices)};
}

std::string serialize_pairing_store(const PairingStore& store) {
  json::Json rows = json::Json::array();
  for (const PairedDevice& device : store.devices) rows.push_back(row_value(device));
  json::Json file = json::Json::object();
  file["version"] = 1;
  file["devices"] = std::move(rows);
  return json::dump_pretty(file);
}

std::expected<void, PairingStoreError> save_pairing_store(const PairingStore& store, StoreFileWriter write) {
  if (auto parent = ensure_parent(store.path); !parent) return parent;
  auto written = write(store.path, serialize_pairing_store(store));
  if (written) return {};
  const core::FileError& error = written.error();
  // A failure names the temporary (writing it), the store (the rename) or,
  // after the rename, the folder (its sync): then the file already holds
  // this store.
  const fs::path folder = store.path.has_parent_path() ? store.path.parent_path() : fs::path(".");
  if (error.path == folder) {
    core::log::error("quillvane::pairing", "pairing store written, but its folder could not be synced",
                     {{"error", io_error(error.path, error.os_text()).message()}});
    return {};
  }
  return std::unexpected(io_error(error.path, error.os_text()));
}

}  // namespace qv::pairing
