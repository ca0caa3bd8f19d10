// The established end-to-end-encryption channels of one daemon run, by client
// id. Shared by the pairing context (handshake, lookups, forgetting a client)
// and the outbound sink (sealing), so it lives behind a shared handle.
//
// Each channel's key state has its own mutex behind its own shared handle: a
// seal or open already running keeps its reference and completes even if the
// channel is removed meanwhile. The table mutex is held only inside one table
// operation and never while a key-state mutex is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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
  // Drops the client's channel; absent is no failure. The id stays marked
  // as having held one (see `channel_taken`) while its connection lasts.
  void remove(std::string_view client_id);

  // The client's connection ended: its channel, if any, is dropped and the
  // mark goes with it. The id means nothing now; the relay may give it to
  // another connection.
  void end(std::string_view client_id);
  // Every client's connection ended at once (the relay connection that
  // carried them is gone): every channel and every mark dropped.
  void end_all();

  // Whether `remove` took the client's channel away on its current
  // connection (and no new channel opened since). Its phone reads only
  // sealed messages and the relay must read none, so nothing goes to the id
  // in the clear while the connection lasts. The marks are as many as the
  // open connections that once held a channel, at most.
  bool channel_taken(std::string_view client_id) const;

  // The client's channel and whether one was taken away, read together.
  struct Lookup {
    E2eeKeyHandle keys;
    bool taken = false;
  };
  Lookup lookup(std::string_view client_id) const;

 private:
  mutable std::mutex mutex_;
  TextMap<E2eeChannel> channels_;
  TextMap<bool> taken_;  // ids whose channel `remove` took away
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
