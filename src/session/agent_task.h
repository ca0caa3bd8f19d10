// The task that owns one launch of a live session: it starts the agent,
// runs the protocol connection with the driver inside it, and tears the
// agent down when the driver ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "async/asio.h"
#include "async/channel.h"
#include "proc/child.h"
#include "records/record_store.h"
#include "session/agent_commands.h"
#include "session/agent_groups.h"
#include "session/live_session.h"
#include "session/outbound.h"
#include "bridge/permission_registry.h"
#include "session/session_record.h"

namespace qv::session {

struct SessionManager;

struct AgentTaskInputs {
  std::string session_id;
  ResolvedAgentCommand command;
  std::string cwd;
  std::string agent_id;
  std::int64_t created_at = 0;
  SessionLaunchOptions start;
  SessionState state;
  std::shared_ptr<LiveRecordWriter> record;
  SharedLocked<bridge::ReplyTarget> reply_target;
  std::shared_ptr<Outbound> outbound;
  std::shared_ptr<bridge::PermissionRegistry> pending_permissions;
  std::shared_ptr<records::SessionRecordStore> records;
  std::int64_t idle_suspend_ms = 0;
  std::weak_ptr<LiveSessionMap> live_sessions;
  async::Receiver<SessionCommand> command_rx;
  // The launch this task runs; released when the task has ended it.
  std::shared_ptr<SessionLaunch> launch;
  std::shared_ptr<AgentGroups> agent_groups;
  // Held by the task's frame: the shutdown waits until every one is gone.
  AgentTaskEntry running;
  // The runtime the task is spawned on (the task itself runs on a strand of it).
  asio::any_io_executor runtime;
  // Where commands left unread by an ended launch go back to.
  std::weak_ptr<SessionManager> manager;
  // Set when a delete or cancel ends the launch (the launch's own).
  std::shared_ptr<bridge::SessionEnd> end;
};

// Spawned detached once per launch; reports failures to the reply target.
// Its end is the launch's: the agent stopped, the record written for the
// last time, then the launch released, and only then the commands it left
// answered or handed back (a prompt handed back brings the session back as
// the next launch).
async::Task<void> run_agent_session(AgentTaskInputs inputs);

// Waits up to grace_ms for the agent to exit, then asks its process group to
// stop, kills it when it does not and reaps it. A delete of the session
// (`end` silenced) meanwhile ends the waits: the group is killed at once.
async::Task<void> stop_agent_process(proc::Child& child, std::uint64_t grace_ms, bridge::SessionEnd* end = nullptr);

// Logs the agent's standard error line by line at DEBUG, each line cut to
// acp::kMaxStderrLineBytes; a line that is not UTF-8 stops the logging, never
// the reading, so the agent cannot stall on a full pipe.
async::Task<void> forward_agent_stderr(proc::PipeReader err);

// The commands still queued; the queue refuses any later one. Called once
// the launch's live entry is gone, so that no command can follow them.
std::vector<SessionCommand> take_left_commands(async::Receiver<SessionCommand>& commands);

// Removes the session's entry only when it still belongs to launch
// `launch_seq`; true when it did.
async::Task<bool> remove_launch_entry(std::weak_ptr<LiveSessionMap> live_sessions, std::string session_id,
                                      std::uint64_t launch_seq);

// Tells the client what ended launch `launch_seq` (`tell` sends it), unless
// a newer launch of the session is live by now: told after the session came
// back, it would read as the newer launch's end. Done under the live
// sessions' lock, which a launch holds while it enters and announces
// itself, so the two cannot cross. With `leave`, the launch's own entry is
// taken out in the same hold: the client hears of the end only once the
// session is no longer live, so its next prompt brings it back. True when
// told.
async::Task<bool> tell_launch_end(std::weak_ptr<LiveSessionMap> live_sessions, std::string session_id,
                                  std::uint64_t launch_seq, bool leave, std::function<void()> tell);

}  // namespace qv::session
