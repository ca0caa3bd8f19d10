// The prompt gate's look at a session, for the prompt handler and for the
// session's line, which both decide with it: what a prompt finds of its
// session, under the live sessions' lock, and what is then done with it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "async/asio.h"
#include "session/live_session.h"

namespace qv::session {

struct SessionManager;

// What a prompt finds of its session: its live launch running, the launch
// registered to bring it back, a refusal (its record is being deleted), or
// none of these: the launch before it is still coming back, or ending
// (suspended, its agent gone, ended by a client), and the prompt waits.
struct PromptFinding {
  SharedLocked<TurnState> running;
  std::shared_ptr<SessionLaunch> bring_back;
  std::optional<std::string> refusal;

  bool waits() const { return !running && !bring_back && !refusal; }
};

// With the live sessions' lock held; registers the launch it brings back.
async::Task<PromptFinding> find_for_prompt(LiveSessionMap& map, const std::string& session_id);

// Carries out what the prompt found (other than a wait): the refusal, the
// session brought back with it, or the one-prompt-at-a-time rule and the
// queue of the running launch. The prompt back when that launch left the
// live ones between the look-up and the queue (its agent left, and it
// stored the session first): it is looked at again, and the client never
// hears of the departure's timing.
async::Task<std::optional<command::Prompt>> carry_out_prompt(SessionManager& manager, const std::string& session_id,
                                                             command::Prompt prompt, PromptFinding found);

}  // namespace qv::session
