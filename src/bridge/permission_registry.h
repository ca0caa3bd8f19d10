// The daemon-wide registry of agents' permission requests that wait for a
// client's answer. The agent's permission callback opens an entry before the
// client can see the question; a client's permission_response takes the entry
// out and completes its answer; an attach re-offers a session's open request.
//
// Entries also end with their agent connection: the waiting task removes its
// own entry when it ends for any reason, and remove_session() closes every
// entry of a session (their agents get the cancelled outcome while the
// connection still listens). So a later attach never offers a question that
// nobody can answer, and the registry does not grow for the daemon's life.
//
// The lock is an ordinary mutex held only for one map operation, never across
// a wait, so it may be used from any task or thread, and from destructors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/protocol.h"
#include "async/oneshot.h"
#include "json/json.h"

namespace qv::bridge {

// A client's answer: the option the user picked and/or a plain yes or no.
struct PermissionAnswer {
  std::optional<std::string> option_id;
  std::optional<bool> allow;
};

struct PendingPermission {
  // The "permission_request" message as sent: "request_id", "session_id",
  // "description", "details", then "t".
  json::Json message;
  // The agent's options, in its order.
  std::vector<acp::PermissionOption> options;
  async::OneShotSender<PermissionAnswer> answer;
};

class PermissionRegistry {
 public:
  void insert(std::string request_id, PendingPermission pending);

  // Takes the entry out and delivers the answer (dropped silently when its
  // waiting task is gone). An unknown id is logged at DEBUG and ignored.
  // Any authorized client may answer any open request.
  bool answer(std::string_view request_id, PermissionAnswer answer);

  // A copy of the message of the oldest open request of the session.
  std::optional<json::Json> message_for_session(std::string_view session_id) const;

  // Closes one entry without an answer (its agent gets cancelled).
  bool remove(std::string_view request_id);
  // Closes every entry of the session; returns how many there were.
  std::size_t remove_session(std::string_view session_id);

  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t seq = 0;  // opening order, for message_for_session
    PendingPermission pending;
  };

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::uint64_t next_seq_ = 0;
};

// The client message handler's entry point for a permission_response.
inline bool answer_permission_request(PermissionRegistry& registry, std::string_view request_id,
                                      PermissionAnswer answer) {
  return registry.answer(request_id, std::move(answer));
}

// "perm-", a random prefix drawn once per process, "-" and the next value of
// one process-wide counter starting at 1 ("perm-5c1e09ab-1"): unique across
// the sessions of a run and across runs.
std::string next_permission_request_id();

// The outcome an answer gives: the offered option it names, else the first
// allow (or reject) option for allow true (false), else cancelled. No answer
// (the entry closed unanswered) and an empty option list give cancelled.
acp::PermissionOutcome choose_permission_outcome(const std::vector<acp::PermissionOption>& options,
                                                 const std::optional<PermissionAnswer>& answer);

}  // namespace qv::bridge
