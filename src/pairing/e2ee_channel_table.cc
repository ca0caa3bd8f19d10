#include "pairing/e2ee_channel_table.h"

#include <utility>

namespace qv::pairing {

E2eeKeyHandle E2eeChannelTable::find(std::string_view client_id) const {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(client_id);
  return it == channels_.end() ? nullptr : it->second.keys;
}

std::optional<std::string> E2eeChannelTable::device_id(std::string_view client_id) const {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(client_id);
  if (it == channels_.end()) return std::nullopt;
  return it->second.device_id;
}

bool E2eeChannelTable::has(std::string_view client_id) const {
  std::lock_guard lock(mutex_);
  return channels_.contains(client_id);
}

void E2eeChannelTable::insert(std::string client_id, std::string device_id, E2eeKeyState keys) {
  E2eeChannel channel{std::move(device_id), std::make_shared<E2eeKeyCell>(std::move(keys))};
  std::lock_guard lock(mutex_);
  if (auto it = taken_.find(client_id); it != taken_.end()) taken_.erase(it);
  // The replaced channel swaps into `channel` and goes with it, after the unlock.
  auto [it, inserted] = channels_.try_emplace(std::move(client_id));
  std::swap(it->second, channel);
}

void E2eeChannelTable::remove(std::string_view client_id) {
  E2eeChannel dropped;
  std::lock_guard lock(mutex_);
  auto it = channels_.find(client_id);
  if (it == channels_.end()) return;
  dropped = std::move(it->second);
  channels_.erase(it);
  taken_.insert_or_assign(std::string(client_id), true);
}

void E2eeChannelTable::end(std::string_view client_id) {
  E2eeChannel dropped;
  std::lock_guard lock(mutex_);
  if (auto it = channels_.find(client_id); it != channels_.end()) {
    dropped = std::move(it->second);
    channels_.erase(it);
  }
  if (auto it = taken_.find(client_id); it != taken_.end()) taken_.erase(it);
}

void E2eeChannelTable::end_all() {
  TextMap<E2eeChannel> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(channels_);
  taken_.clear();
}

bool E2eeChannelTable::channel_taken(std::string_view client_id) const {
  std::lock_guard lock(mutex_);
  return taken_.contains(client_id);
}

E2eeChannelTable::Lookup E2eeChannelTable::lookup(std::string_view client_id) const {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(client_id);
  if (it != channels_.end()) return {it->second.keys, false};
  return {nullptr, taken_.contains(client_id)};
}

}  // namespace qv::pairing
