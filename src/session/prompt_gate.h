// The prompt gate's look at a session, for the sorting of a session's
// messages and for its line's runner, which both decide with it: what a
// prompt finds of its session, under the live sessions' lock, and what is
// then done with it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "async/asio.h"
#include "records/record_store.h"
#include "session/live_session.h"

namespace qv::session {

struct SessionManager;

// What a prompt finds of its session: its live launch running, a stored
// session to bring back, a refusal (its record is being deleted), or none
// of these: the launch before it is still coming back, or ending
// (suspended, its agent gone, ended by a client), and the prompt waits.
struct PromptFinding {
  SharedLocked<TurnState> running;
  bool bring_back = false;
  std::optional<std::string> refusal;

  bool waits() const { return !running && !bring_back && !refusal; }
};

// With the live sessions' lock held; registers nothing.
async::Task<PromptFinding> find_for_prompt(LiveSessionMap& map, const records::SessionRecordStore& records,
                                           const std::string& session_id);

// The refusal, or the one-prompt-at-a-time rule and the queue of the
// running launch, whose reply target `target` claims (the prompt's
// connection, or one that attached while it waited and was sent later).
// The prompt holds its share for later only while the driver cannot take
// it at once (deliver_locked). The prompt back when that
// launch left the live ones between the look-up and the queue (its agent
// left, and it stored the session first): it is looked at again, and the
// client never hears of the departure's timing.
async::Task<std::optional<command::Prompt>> carry_out_prompt(SessionManager& manager, const std::string& session_id,
                                                             command::Prompt prompt, PromptFinding found,
                                                             bridge::ReplyTarget target);

// Brings the session back from its record for the prompt, as `launch`,
// registered for it: the launch enters with the prompt as its first command
// and announces itself with "session_resurrecting". A delete or cancel
// meanwhile ends that launch: the prompt is answered instead, and nothing
// of it runs. A launch that cannot begin is released and told why.
async::Task<void> bring_back(SessionManager& manager, const std::string& session_id, command::Prompt prompt,
                             std::shared_ptr<SessionLaunch> launch);

}  // namespace qv::session
