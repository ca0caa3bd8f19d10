#include "pairing/pairing_context.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/log.h"
#include "core/time.h"
#include "core/utf8.h"

namespace qv::pairing {
namespace {

constexpr std::chrono::seconds kLastSeenResolution{1};

}  // namespace

PairingContext::PairingContext(std::string daemon_id, std::string machine_name, PairingStore store)
    : daemon_id(std::move(daemon_id)),
      machine_name(std::move(machine_name)),
      e2ee_channels(std::make_shared<E2eeChannelTable>()),
      store(std::move(store)) {}

std::expected<SharedPairingContext, PairingStoreError> new_pairing_context(
    std::string daemon_id, const std::optional<std::filesystem::path>& config_dir) {
  auto store = open_pairing_store(config_dir);
  if (!store) return std::unexpected(std::move(store.error()));
  return std::make_shared<PairingContext>(std::move(daemon_id), resolve_machine_name(), std::move(*store));
}

std::optional<VerifiedDevice> verify_device_credential(PairingContext& context,
                                                       std::optional<std::string_view> credential) {
  const std::string_view presented = core::trim_unicode_whitespace(credential.value_or(std::string_view()));
  if (presented.empty()) return std::nullopt;
  auto store = context.store.lock();
  const PairedDevice* match = find_device_by_credential(*store, presented);
  if (match == nullptr) return std::nullopt;
  VerifiedDevice verified{match->device_id, match->profile_type};
  auto first = std::ranges::find(store->devices, verified.device_id, &PairedDevice::device_id);
  // Each new time is a flushed save of the whole store, made on the lane that
  // serves every relay message. A device seen again within a second keeps its
  // time (and the disk is left alone), so a burst of `auth`s, as when a relay
  // reconnect brings every phone back at once, costs one flush per device.
  const core::SysTime now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  if (auto seen = core::parse_rfc3339(first->last_seen_at);
      seen && *seen <= now && now - *seen < kLastSeenResolution) {
    return verified;
  }
  first->last_seen_at = core::format_rfc3339(now);
  // A check must not fail on the disk: the new time stays in memory and goes
  // out with the next save that works.
  (void)save_pairing_store(*store);
  return verified;
}

std::expected<LocalDeviceCredential, PairingStoreError> mint_local_device_credential(
    PairingContext& context, std::string device_name, std::optional<std::string> device_pubkey) {
  auto store = context.store.lock();
  auto minted = mint_device_credential(*store, ProfileType::Local, std::move(device_name), std::move(device_pubkey));
  if (!minted) return std::unexpected(std::move(minted.error()));
  return LocalDeviceCredential{std::move(minted->device.device_id), std::move(minted->credential)};
}

std::size_t paired_device_count(const PairingContext& context) { return context.store.lock()->devices.size(); }

std::vector<PairedDevice> list_paired_devices(const PairingContext& context) {
  return context.store.lock()->devices;
}

std::expected<std::size_t, PairingStoreError> reset_device_e2ee_after_rotate(PairingContext& context) {
  std::expected<void, PairingStoreError> saved;
  std::size_t count = 0;
  {
    auto store = context.store.lock();
    count = clear_device_e2ee(*store);
    if (count == 0) return 0;
    saved = save_pairing_store(*store);
  }
  if (!saved) {
    const std::string text = saved.error().message();
    core::log::error("quillvane::pairing", "failed to reset device e2ee state after rotate", {{"error", text}});
    return std::unexpected(std::move(saved.error()));
  }
  return count;
}

std::optional<std::string> enrolled_device_pubkey(const PairingContext& context, std::string_view device_id) {
  auto store = context.store.lock();
  for (const PairedDevice& device : store->devices) {
    if (device.device_id == device_id && device.e2ee && !device.revoked) return device.device_pubkey;
  }
  return std::nullopt;
}

}  // namespace qv::pairing
