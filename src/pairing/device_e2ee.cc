// The end-to-end-encryption fields of a row: set at enrollment, cleared after
// an identity rotation.
#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

#include "core/base64.h"
#include "core/time.h"
#include "pairing/pairing_store.h"

namespace qv::pairing {
namespace {

PairingStoreError invalid_pubkey(std::string reason) {
  return PairingStoreError{PairingStoreError::Kind::InvalidPubkey, {}, std::move(reason)};
}

}  // namespace

std::expected<void, PairingStoreError> enable_device_e2ee(PairingStore& store, std::string_view device_id,
                                                          std::string_view device_pubkey) {
  auto key = core::base64url_decode(device_pubkey);
  if (!key) return std::unexpected(invalid_pubkey("not base64url: " + key.error().message()));
  if (key->size() != 32) return std::unexpected(invalid_pubkey("expected 32 bytes, got " + std::to_string(key->size())));
  auto row = std::ranges::find(store.devices, device_id, &PairedDevice::device_id);
  if (row == store.devices.end()) {
    return std::unexpected(PairingStoreError{PairingStoreError::Kind::UnknownDevice, {}, std::string(device_id)});
  }
  if (row->revoked) {
    return std::unexpected(PairingStoreError{PairingStoreError::Kind::RevokedDevice, {}, std::string(device_id)});
  }
  const std::size_t index = static_cast<std::size_t>(row - store.devices.begin());
  auto before = std::tuple{row->device_pubkey, row->e2ee, row->e2ee_enabled_at};
  row->device_pubkey = std::string(device_pubkey);
  row->e2ee = true;
  row->e2ee_enabled_at = core::now_rfc3339();
  if (auto saved = save_pairing_store(store); !saved) {
    // The phone is told the enrollment failed; the device must not stay
    // enrolled in memory nor reach the file with a later save.
    PairedDevice& restored = store.devices[index];
    std::tie(restored.device_pubkey, restored.e2ee, restored.e2ee_enabled_at) = std::move(before);
    return saved;
  }
  return {};
}

std::size_t clear_device_e2ee(PairingStore& store) {
  std::size_t count = 0;
  for (PairedDevice& device : store.devices) {
    if (!device.e2ee && !device.device_pubkey && !device.e2ee_enabled_at) continue;
    device.e2ee = false;
    device.device_pubkey.reset();
    device.e2ee_enabled_at.reset();
    ++count;
  }
  return count;
}

}  // namespace qv::pairing
