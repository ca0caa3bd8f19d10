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
  if (auto retired = retired_.find(client_id); retired != retired_.end()) {
    retired_.erase(retired);
    retired_count_.store(retired_.size(), std::memory_order_release);
  }
  // The replaced channel swaps into `channel` and goes with it, after the unlock.
  auto [it, inserted] = channels_.try_emplace(std::move(client_id));
  std::swap(it->second, channel);
}

void E2eeChannelTable::remove(std::string_view client_id) {
  E2eeChannel dropped;
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(client_id);
    if (it == channels_.end()) return;
    dropped = std::move(it->second);
    channels_.erase(it);
    retired_.try_emplace(std::string(client_id), true);
    retired_count_.store(retired_.size(), std::memory_order_release);
  }
}

bool E2eeChannelTable::retired(std::string_view client_id) const {
  std::lock_guard lock(mutex_);
  return retired_.contains(client_id);
}

}  // namespace qv::pairing
