// The established end-to-end-encryption channels of one daemon run, by client
// id. Shared by the pairing context (handshake, lookups, forgetting a client)
// and the outbound sink (sealing), so it lives behind a shared handle.
//
// Each channel's key state has its own mutex behind its own shared handle: a
// seal or open already running keeps its reference and completes even if the
// channel is removed meanwhile. The table mutex is held only inside one table
// operation and never while a key-state mutex is held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/secret.h"
#include "pairing/text_map.h"

namespace qv::pairing {

struct E2eeKeyState {
  core::SecretKey send_key;        // seals daemon -> device
  core::SecretKey recv_key;        // opens device -> daemon
  std::uint64_t send_counter = 0;  // counter of the last frame sealed
  std::uint64_t recv_counter = 0;  // counter of the last frame accepted
};

struct E2eeKeyCell {
  explicit E2eeKeyCell(E2eeKeyState initial) : state(std::move(initial)) {}
  std::mutex mutex;
  E2eeKeyState state;  // read and written only while `mutex` is held
};

using E2eeKeyHandle = std::shared_ptr<E2eeKeyCell>;

struct E2eeChannel {
  std::string device_id;
  E2eeKeyHandle keys;
};

class E2eeChannelTable {
 public:
  // A new reference to the client's key state, or null.
  E2eeKeyHandle find(std::string_view client_id) const;
  std::optional<std::string> device_id(std::string_view client_id) const;
  bool has(std::string_view client_id) const;
  // Whether no client has a channel: the sealer then passes messages unread.
  bool empty() const {
    std::lock_guard lock(mutex_);
    return channels_.empty();
  }
  // Inserts, replacing (and dropping) any channel of the same client id.
  void insert(std::string client_id, std::string device_id, E2eeKeyState keys);
  // Drops the client's channel; absent is no failure.
  void remove(std::string_view client_id);

  // Drops every channel, each id retired as by `remove`: the connection
  // that carried these clients is gone.
  void remove_all();

  // A client id whose channel `remove` took away stays retired until a new
  // channel is inserted for it or it is pruned. Its phone reads only sealed
  // messages and the relay must read none, so nothing more goes to that id
  // in the clear while anything may still send to it.
  bool retired(std::string_view client_id) const;
  // Whether any id is retired; read without the lock.
  bool any_retired() const { return retired_count_.load(std::memory_order_acquire) != 0; }

  // The retired ids, and a mark that `prune_retired` takes: ids retired after
  // the listing are not pruned by it.
  struct RetiredIds {
    std::vector<std::string> ids;
    std::uint64_t mark = 0;
  };
  RetiredIds retired_ids() const;
  // The mark alone, as `retired_ids` gives it, without copying the ids.
  std::uint64_t retirement_mark() const;
  // Ends the retirement of every id retired before `mark` that `still_targeted`
  // does not hold: nothing names it as a place to send any more.
  void prune_retired(std::uint64_t mark, const TextMap<bool>& still_targeted);

 private:
  void retire_locked(std::string client_id);
  void forget_retired_locked(std::string_view client_id);

  mutable std::mutex mutex_;
  TextMap<E2eeChannel> channels_;
  TextMap<std::uint64_t> retired_;  // id -> the order of its retirement
  std::uint64_t next_retirement_ = 1;
  std::atomic<std::size_t> retired_count_{0};
};

using SharedE2eeChannelTable = std::shared_ptr<E2eeChannelTable>;

inline E2eeKeyHandle find_e2ee_channel(const E2eeChannelTable& t, std::string_view client_id) {
  return t.find(client_id);
}
inline std::optional<std::string> e2ee_channel_device_id(const E2eeChannelTable& t, std::string_view client_id) {
  return t.device_id(client_id);
}
inline bool has_e2ee_channel(const E2eeChannelTable& t, std::string_view client_id) { return t.has(client_id); }
inline void register_e2ee_channel(E2eeChannelTable& t, std::string client_id, std::string device_id,
                                  E2eeKeyState keys) {
  t.insert(std::move(client_id), std::move(device_id), std::move(keys));
}

}  // namespace qv::pairing
