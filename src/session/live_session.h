// A live session: the runtime state one launch of an agent session shares
// between its driver task, the agent's callbacks and the session operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "acp/agent_surface.h"
#include "acp/connection.h"
#include "async/channel.h"
#include "async/notifier.h"
#include "json/json.h"
#include "outbound/client_connection.h"
#include "bridge/history_sink.h"
#include "bridge/session_end.h"
#include "session/locked.h"
#include "session/session_command.h"
#include "session/session_record.h"
#include "session/turn_state.h"
#include "tracking/change_tracker.h"
#include "tracking/file_change.h"

namespace qv::session {

// The options of a new session.
struct StartOptions {
  bool persist = true;
  std::optional<std::string> launch_mode;
  std::optional<std::string> initial_model;
  std::optional<std::string> initial_mode_id;
  std::vector<std::pair<std::string, std::string>> initial_config_values;
};

// What a resurrection hands the driver from the stored record.
struct RestoreInfo {
  std::vector<std::pair<std::string, std::string>> config_values;
  std::optional<std::string> acp_session_id;
  std::optional<std::string> current_mode_id;
};

// A new session (StartOptions) or the restore of a stored one (RestoreInfo).
using SessionLaunchOptions = std::variant<StartOptions, RestoreInfo>;

inline bool is_restore(const SessionLaunchOptions& o) { return std::holds_alternative<RestoreInfo>(o); }

// Lets other tasks speak to the agent while the driver waits on a request:
// the connection and the agent's session id in use.
struct InterruptHandle {
  std::shared_ptr<acp::Connection> connection;
  std::string acp_session_id;
};

struct LiveSession {
  std::string origin_client_id;
  std::string agent_id;
  std::string cwd;
  async::Sender<SessionCommand> command_sender;
  std::shared_ptr<std::atomic<bool>> persist;
  SharedLocked<TurnState> turn_state;
  std::shared_ptr<bridge::HistoryLog> history_log;
  SharedLocked<acp::AgentSurface> agent_surface;
  // The client connection that receives the session's messages, and the
  // stamp of the message that made it so.
  SharedLocked<bridge::ReplyTarget> reply_target;
  std::shared_ptr<std::atomic<std::uint64_t>> last_activity_ms;
  SharedLocked<std::optional<InterruptHandle>> agent_connection;
  // Serialises its own calls; they block on git, so they run on the blocking pool.
  std::shared_ptr<tracking::ChangeTracker> change_tracker;
  SharedLocked<std::vector<tracking::FileChange>> turn_changes;
  // Writes the session's record; shared with the driver.
  std::shared_ptr<LiveRecordWriter> record;
  std::uint64_t launch_seq = 0;
  std::int64_t created_at = 0;
};

// The one launch a session has at a time. It is registered from the moment
// a start begins or a prompt decides to bring the session back, and leaves
// only once its task has ended: its agent stopped, its record written for
// the last time. A delete or cancel ends it in whichever phase it is; a
// prompt or start that finds it waits until it enters or leaves.
struct SessionLaunch {
  explicit SessionLaunch(std::uint64_t seq) : launch_seq(seq) {}
  const std::uint64_t launch_seq;
  const std::shared_ptr<bridge::SessionEnd> end = std::make_shared<bridge::SessionEnd>();
  // The launch's history and output from the moment it is registered: a
  // client attaching while the session comes back holds this output while
  // it is answered, so that its state goes before anything of the launch.
  const std::shared_ptr<bridge::HistoryLog> history = std::make_shared<bridge::HistoryLog>();
  // The launch's persist flag, from the moment it enters; a delete turns it off.
  std::shared_ptr<std::atomic<bool>> persist;
  // The connection that attached (or set the session's live preview) while
  // the session came back, with its stamp (set under the live sessions'
  // lock): the launch's messages go there once it enters, unless the
  // message it enters with was sent later.
  std::optional<bridge::ReplyTarget> attached;
  // Set as it enters the live sessions (under their lock): until then the
  // session is coming back.
  bool entered = false;
  // Moves on as it enters the live sessions and as it leaves the launches.
  async::Notifier changed;
};

// An interrupt of the session's turn that waits its turn. It holds nothing
// for later: one waiting with no prompt behind it covers any later one, so
// a session's line holds at most two.
struct DeferredInterrupt {
  outbound::Sender from;
};

// The file changes of a session's last turn, taken out of its list to be
// put back.
struct TakenChanges {
  std::shared_ptr<tracking::ChangeTracker> tracker;
  std::vector<tracking::FileChange> changes;
};

// An undo of the file changes of the session's last turn: it runs git, so
// it never runs in a connection's handler. `taken` is filled as the line's
// runner takes it, in the same hold of the live sessions' lock. Like an
// interrupt it holds nothing for later: one waiting with no prompt behind
// it takes every change a later one would.
struct DeferredReject {
  outbound::Sender from;
  std::optional<TakenChanges> taken;
};

// A client's message that waits its turn in the session's line.
using Deferred =
    std::variant<command::Prompt, command::SetMode, command::SetConfigOption, DeferredInterrupt, DeferredReject>;

// The messages of one session that wait their turn, oldest first, so that a
// session's messages keep their order while the client's connection reads
// on. One task at a time takes them (run_session_line); the one it looks at
// stays at the head while it waits, so nothing passes it. At most one
// prompt waits (in the line, or in the runner's hand), and what else waits
// is bounded (WaitingBounds; an interrupt or undo by what covers it).
struct SessionLine {
  std::deque<Deferred> waiting;
  // The runner carries out a prompt it took from the line (bringing the
  // session back, say): that prompt still waits, for every later one.
  bool prompt_in_hand = false;
  // The runner puts back the files of an undo it took from the line: an end
  // of the session sent after the undo waits until it has.
  bool undo_in_hand = false;
  // The connection that attached (or set the live preview) since the
  // waiting prompt joined, with its stamp: that prompt's turn goes there
  // when it was sent after the prompt.
  std::optional<bridge::ReplyTarget> attached;
  // Attaches being answered from the stored record while a prompt waits
  // here: the prompt does not bring the session back before they have, so
  // each attacher's state goes before the turn it is to receive.
  std::size_t attaching = 0;
  // A delete, cancel or a start over the session's id took what waited.
  bool cut = false;
  // Moves on as the session's launch enters or leaves, as a delete of its
  // record ends, and when the line is cut.
  async::Notifier changed;
};

struct LiveSessionMap {
  async::AsyncMutex mutex;
  std::unordered_map<std::string, LiveSession> sessions;
  // The launch of every session that is coming back, live or ending; a live
  // session's entry here is its own.
  std::unordered_map<std::string, std::shared_ptr<SessionLaunch>> launches;
  // The sessions with messages waiting for them.
  std::unordered_map<std::string, std::shared_ptr<SessionLine>> lines;
  // Deletes of a session's record under way, by session: the session is
  // not brought back meanwhile, so a delete and a prompt arriving together
  // cannot undo each other.
  std::unordered_map<std::string, std::size_t> deletions;
  // Moves on as a delete of a record ends: a start over the id waits for it.
  async::Notifier deletions_ended;
};

}  // namespace qv::session
