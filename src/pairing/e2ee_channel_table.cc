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
  forget_retired_locked(client_id);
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
    retire_locked(std::string(client_id));
  }
}

void E2eeChannelTable::remove_all() {
  TextMap<E2eeChannel> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(channels_);
    for (auto& [id, channel] : dropped) retire_locked(id);
  }
}

bool E2eeChannelTable::retired(std::string_view client_id) const {
  std::lock_guard lock(mutex_);
  return retired_.contains(client_id);
}

E2eeChannelTable::RetiredIds E2eeChannelTable::retired_ids() const {
  RetiredIds out;
  std::lock_guard lock(mutex_);
  out.ids.reserve(retired_.size());
  for (const auto& [id, order] : retired_) out.ids.push_back(id);
  out.mark = next_retirement_;
  return out;
}

std::uint64_t E2eeChannelTable::retirement_mark() const {
  std::lock_guard lock(mutex_);
  return next_retirement_;
}

void E2eeChannelTable::prune_retired(std::uint64_t mark, const TextMap<bool>& still_targeted) {
  std::lock_guard lock(mutex_);
  std::erase_if(retired_, [&](const auto& entry) {
    return entry.second < mark && !still_targeted.contains(entry.first);
  });
  retired_count_.store(retired_.size(), std::memory_order_release);
}

void E2eeChannelTable::retire_locked(std::string client_id) {
  retired_.insert_or_assign(std::move(client_id), next_retirement_++);
  retired_count_.store(retired_.size(), std::memory_order_release);
}

void E2eeChannelTable::forget_retired_locked(std::string_view client_id) {
  if (auto it = retired_.find(client_id); it != retired_.end()) {
    retired_.erase(it);
    retired_count_.store(retired_.size(), std::memory_order_release);
  }
}

}  // namespace qv::pairing
