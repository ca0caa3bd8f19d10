// The launches of a session, one at a time (SessionLaunch): registered as a
// start begins or a prompt decides to bring the session back, entered into
// the live sessions, ended by a delete or cancel, released by the task that
// ran it once its agent has gone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/asio.h"
#include "session/live_session.h"

namespace qv::session {

// With the live sessions' lock held: the session's next launch, registered.
std::shared_ptr<SessionLaunch> register_launch(LiveSessionMap& live_sessions, const std::string& session_id);

// With the lock held: ends the session's launch, in whichever phase it is,
// and takes its live entry out (returned, to be dropped outside the lock).
// `forget` first turns the launch's persist flag off, so nothing of it is
// written again; `silent` (a delete) cuts its running turn short as well.
std::optional<LiveSession> end_launch(LiveSessionMap& live_sessions, const std::string& session_id, bool forget,
                                      bool silent);

// With the lock held: the session is coming back (its launch registered,
// not yet entered nor ended).
bool coming_back(const LiveSessionMap& live_sessions, const std::string& session_id);

// Takes the launch out of the launches, when it is still the session's, and
// wakes those waiting for it. `handed_back`, the prompts the launch took and
// never carried out, go to the head of the session's line in the same step,
// before anything that waits there: the line returned when it was made for
// them (its runner is the caller's to start).
async::Task<std::shared_ptr<SessionLine>> release_launch(std::weak_ptr<LiveSessionMap> live_sessions,
                                                         std::string session_id, std::shared_ptr<SessionLaunch> launch,
                                                         std::vector<command::Prompt> handed_back = {});

// Completes once the launch has entered the live sessions or left the
// launches since `seen`, its `changed` generation read under the lock.
async::Task<void> launch_changed(std::shared_ptr<SessionLaunch> launch, std::uint64_t seen);

}  // namespace qv::session
