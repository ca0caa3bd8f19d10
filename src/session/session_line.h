// A session's line: the messages of its clients that wait for the session
// (SessionLine), so that no client's connection, nor any other session,
// waits with them. A prompt that finds the launch before it still coming or
// going, or an attach that finds the session coming back, joins the line and
// its handler returns; the line's runner takes them in order as the launch
// enters or leaves. A delete (or a start over the id) cuts the line: what
// waited is answered at once.
//
//   std::shared_ptr<SessionLine> made;
//   { auto guard = co_await map.mutex.lock(); made = join_line(map, id, std::move(prompt)); }
//   if (made) start_line(manager, co_await asio::this_coro::executor, id, std::move(made));
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "async/asio.h"
#include "session/live_session.h"

namespace qv::session {

struct SessionManager;

// With the live sessions' lock held: puts `item` in the session's line, at
// its end or, with `front`, at its head. Returns the line when it was made
// for `item`: its runner is then the caller's to start, after the lock.
std::shared_ptr<SessionLine> join_line(LiveSessionMap& map, const std::string& session_id, Deferred item,
                                       bool front = false);

// With the lock held: whether a message for the session (other than a
// prompt, which looks for itself) waits in its line: others wait there
// already, or the session is coming back.
bool waits_in_line(const LiveSessionMap& map, const std::string& session_id);

// With the lock held: wakes the line's runner, if the session has a line:
// its launch entered or left, or a delete of its record ended.
void wake_line(LiveSessionMap& map, const std::string& session_id);

// With the lock held: takes what waits in the session's line, whose runner
// then stops.
std::vector<Deferred> cut_line(LiveSessionMap& map, const std::string& session_id);

// Answers what a cut took: each prompt "session is no longer running", each
// attach as one of a session that is not there.
void answer_cut(SessionManager& manager, const std::string& session_id, std::vector<Deferred> cut);

// Runs a line that join_line made, on the manager's runtime (on `fallback`
// when it has none), until it is empty or cut.
void start_line(SessionManager& manager, asio::any_io_executor fallback, std::string session_id,
                std::shared_ptr<SessionLine> line);

// The runner: for the message at the head, waits until the session lets it
// go on, then carries it out; next the one after it.
async::Task<void> run_session_line(std::shared_ptr<SessionManager> manager, std::string session_id,
                                   std::shared_ptr<SessionLine> line);

}  // namespace qv::session
