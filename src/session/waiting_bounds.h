// What sessions and devices hold for later: every message that waits in a
// session's line, or queued behind what its driver carries out, holds its
// share here from the moment it is found to wait until it is carried out,
// answered or dropped, so that neither one session nor one paired device
// (whichever of its connections sent it, and whether or not that
// connection is still there) can make the daemon hold more than its bounds
// (tunables.h) whatever the phone sends. A message carried out at once
// holds nothing.
//
//   auto held = bounds->take(session_id, from, bytes, is_prompt);   // counted against from.device
//   if (!held) refuse(held.error());   // the excess, answered at once
//   message.held = std::move(*held);   // released as the message goes
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "outbound/sender.h"

namespace qv::session {

class WaitingBounds;

// One message's share of its session's and its device's bounds, given back
// when it is destroyed or released. Empty when default-made.
class WaitingHold {
 public:
  WaitingHold() = default;
  WaitingHold(WaitingHold&& other) noexcept;
  WaitingHold& operator=(WaitingHold&& other) noexcept;
  WaitingHold(const WaitingHold&) = delete;
  WaitingHold& operator=(const WaitingHold&) = delete;
  ~WaitingHold() { release(); }

  void release();
  bool holds() const { return bounds_ != nullptr; }

 private:
  friend class WaitingBounds;
  std::shared_ptr<WaitingBounds> bounds_;
  std::string session_id_;
  std::string device_;
  std::size_t bytes_ = 0;
  // A prompt counts only against its device: its session holds at most one.
  bool prompt_ = false;
};

class WaitingBounds : public std::enable_shared_from_this<WaitingBounds> {
 public:
  // The message's share, or the text its client is answered: the session's
  // bound (besides a prompt: session_line_messages, session_line_bytes) or
  // the device's (device_waiting_bytes) would be passed.
  std::expected<WaitingHold, std::string> take(const std::string& session_id, const outbound::Sender& from,
                                               std::size_t bytes, bool prompt);

  // A prompt's share, never refused: one taken in before, which waits again
  // (handed back by a launch that lost its agent). It still counts, so what
  // comes after it is refused while it waits.
  WaitingHold keep_prompt(const std::string& session_id, const outbound::Sender& from, std::size_t bytes);

  // What is held now, for tests and logs.
  std::size_t session_messages(const std::string& session_id) const;
  std::size_t device_bytes(const std::string& device) const;

 private:
  friend class WaitingHold;
  void give_back(const WaitingHold& hold);
  // With the mutex held: counts the share.
  WaitingHold count_locked(const std::string& session_id, const std::string& device, std::size_t bytes,
                           bool prompt);

  struct Count {
    std::size_t messages = 0;
    std::size_t bytes = 0;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Count> sessions_;
  std::unordered_map<std::string, std::size_t> devices_;
};

}  // namespace qv::session
