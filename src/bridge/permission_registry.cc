#include "bridge/permission_registry.h"

#include <atomic>
#include <random>
#include <utility>

#include "core/log.h"

namespace qv::bridge {

void PermissionRegistry::insert(std::string request_id, PendingPermission pending) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(request_id), Entry{next_seq_++, std::move(pending)});
}

bool PermissionRegistry::answer(std::string_view request_id, PermissionAnswer answer) {
  std::optional<Entry> taken;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(request_id);
    if (it != entries_.end()) {
      taken = std::move(it->second);
      entries_.erase(it);
    }
  }
  if (!taken) {
    core::log::debug("quillvane::session", "permission_response for unknown request; ignoring",
                     {{"request_id", request_id}});
    return false;
  }
  taken->pending.answer.send(std::move(answer));
  return true;
}

std::optional<json::Json> PermissionRegistry::message_for_session(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  const Entry* best = nullptr;
  for (const auto& [id, entry] : entries_) {
    const json::Json& m = entry.pending.message;
    auto sid = m.find("session_id");
    if (sid == m.end() || !sid->is_string() || sid->get_ref<const std::string&>() != session_id) continue;
    if (!best || entry.seq < best->seq) best = &entry;
  }
  if (!best) return std::nullopt;
  return best->pending.message;
}

bool PermissionRegistry::remove(std::string_view request_id) {
  std::optional<Entry> taken;  // destroyed after the lock: closing the answer wakes its task
  std::lock_guard lock(mutex_);
  auto it = entries_.find(request_id);
  if (it == entries_.end()) return false;
  taken = std::move(it->second);
  entries_.erase(it);
  return true;
}

std::size_t PermissionRegistry::remove_session(std::string_view session_id) {
  std::vector<Entry> taken;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      const json::Json& m = it->second.pending.message;
      auto sid = m.find("session_id");
      if (sid != m.end() && sid->is_string() && sid->get_ref<const std::string&>() == session_id) {
        taken.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  return taken.size();
}

std::size_t PermissionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

namespace {

// Eight random hexadecimal digits, drawn once per process.
std::string run_prefix() {
  std::random_device device;
  std::uint32_t bits = std::uniform_int_distribution<std::uint32_t>()(device);
  std::string hex(8, '0');
  for (auto it = hex.rbegin(); it != hex.rend(); ++it, bits >>= 4) *it = "0123456789abcdef"[bits & 0xf];
  return hex;
}

}  // namespace

std::string next_permission_request_id() {
  // A phone may still show a question from an earlier run (open turns stay
  // in the history): its id must not name one of this run.
  static const std::string prefix = "perm-" + run_prefix() + "-";
  static std::atomic<std::uint64_t> counter{1};
  return prefix + std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

acp::PermissionOutcome choose_permission_outcome(const std::vector<acp::PermissionOption>& options,
                                                 const std::optional<PermissionAnswer>& answer) {
  if (!answer || options.empty()) return {};
  if (answer->option_id) {
    for (const auto& option : options) {
      if (option.option_id == *answer->option_id) return {option.option_id};
    }
  }
  if (!answer->allow) return {};
  for (const auto& option : options) {
    if (*answer->allow ? acp::is_allow(option.kind) : acp::is_reject(option.kind)) return {option.option_id};
  }
  return {};
}

}  // namespace qv::bridge
