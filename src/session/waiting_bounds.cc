#include "session/waiting_bounds.h"

#include <algorithm>
#include <utility>

#include "session/tunables.h"

namespace qv::session {
namespace {

std::string session_bounds_text() {
  return "Too many messages waiting for the session: max " + std::to_string(session_line_messages()) +
         " messages, " + std::to_string(session_line_bytes()) + " bytes";
}

std::string device_bounds_text() {
  return "Too much waiting for this device's sessions: max " + std::to_string(device_waiting_bytes()) + " bytes";
}

}  // namespace

WaitingHold::WaitingHold(WaitingHold&& other) noexcept
    : bounds_(std::move(other.bounds_)),
      session_id_(std::move(other.session_id_)),
      device_(std::move(other.device_)),
      bytes_(other.bytes_),
      prompt_(other.prompt_) {}

WaitingHold& WaitingHold::operator=(WaitingHold&& other) noexcept {
  if (this != &other) {
    release();
    bounds_ = std::move(other.bounds_);
    session_id_ = std::move(other.session_id_);
    device_ = std::move(other.device_);
    bytes_ = other.bytes_;
    prompt_ = other.prompt_;
  }
  return *this;
}

void WaitingHold::release() {
  // A moved-from pointer is empty: given back once.
  if (auto bounds = std::move(bounds_)) bounds->give_back(*this);
}

std::expected<WaitingHold, std::string> WaitingBounds::take(const std::string& session_id,
                                                            const outbound::Sender& from, std::size_t bytes,
                                                            bool prompt) {
  const std::string& device = from.device;
  // Read before the lock: the environment is not ours to hold it over.
  const std::size_t max_messages = session_line_messages();
  const std::size_t max_bytes = session_line_bytes();
  const std::size_t max_device = device_waiting_bytes();
  std::lock_guard lock(mutex_);
  const auto held = devices_.find(device);
  if ((held == devices_.end() ? 0 : held->second) + bytes > max_device) {
    return std::unexpected(device_bounds_text());
  }
  if (!prompt) {
    const auto session = sessions_.find(session_id);
    const Count now = session == sessions_.end() ? Count{} : session->second;
    if (now.messages >= max_messages || now.bytes + bytes > max_bytes) return std::unexpected(session_bounds_text());
  }
  return count_locked(session_id, device, bytes, prompt);
}

WaitingHold WaitingBounds::keep_prompt(const std::string& session_id, const outbound::Sender& from,
                                       std::size_t bytes) {
  std::lock_guard lock(mutex_);
  return count_locked(session_id, from.device, bytes, true);
}

WaitingHold WaitingBounds::count_locked(const std::string& session_id, const std::string& device,
                                        std::size_t bytes, bool prompt) {
  if (!prompt) {
    Count& count = sessions_[session_id];
    ++count.messages;
    count.bytes += bytes;
  }
  devices_[device] += bytes;
  WaitingHold hold;
  hold.bounds_ = shared_from_this();
  hold.session_id_ = session_id;
  hold.device_ = device;
  hold.bytes_ = bytes;
  hold.prompt_ = prompt;
  return hold;
}

void WaitingBounds::give_back(const WaitingHold& hold) {
  std::lock_guard lock(mutex_);
  if (auto it = devices_.find(hold.device_); it != devices_.end()) {
    it->second -= std::min(it->second, hold.bytes_);
    if (it->second == 0) devices_.erase(it);
  }
  if (hold.prompt_) return;
  if (auto it = sessions_.find(hold.session_id_); it != sessions_.end()) {
    Count& count = it->second;
    count.messages -= std::min<std::size_t>(count.messages, 1);
    count.bytes -= std::min(count.bytes, hold.bytes_);
    if (count.messages == 0) sessions_.erase(it);
  }
}

std::size_t WaitingBounds::session_messages(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? 0 : it->second.messages;
}

std::size_t WaitingBounds::device_bytes(const std::string& device) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  return it == devices_.end() ? 0 : it->second;
}

}  // namespace qv::session
