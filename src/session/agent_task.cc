#include "session/agent_task.h"

#include <signal.h>

#include <chrono>
#include <cstring>

#include "acp/agent_command.h"
#include "acp/agent_stderr.h"
#include <boost/asio/this_coro.hpp>

#include "async/runtime.h"
#include "async/sleep.h"
#include "core/log.h"
#include "core/utf8.h"
#include "bridge/session_client.h"
#include "session/driver.h"
#include "session/error_text.h"
#include "session/launches.h"
#include "session/log_target.h"
#include "session/session_commands.h"
#include "session/session_gate.h"
#include "session/session_line.h"
#include "session/tunables.h"

namespace qv::session {
namespace {

// Tells the reply target; returns the client told.
async::Task<ClientConnection> report_error(const AgentTaskInputs& in, std::string message) {
  ClientConnection target;
  {
    auto guard = co_await in.reply_target->mutex.lock();
    target = in.reply_target->value.connection;
  }
  send_error_message(*in.outbound, target, in.session_id, std::move(message));
  co_return target;
}

// The error about this launch's agent once it has ended, unless a newer
// launch of the session is live by now; returns the client told, if any.
async::Task<std::optional<ClientConnection>> report_departure(const AgentTaskInputs& in, std::string message) {
  ClientConnection target;
  {
    auto guard = co_await in.reply_target->mutex.lock();
    target = in.reply_target->value.connection;
  }
  std::optional<ClientConnection> told;
  co_await tell_launch_end(in.live_sessions, in.session_id, in.launch->launch_seq, false, [&] {
    send_error_message(*in.outbound, target, in.session_id, std::move(message));
    told = target;
  });
  co_return told;
}

// The agent went with its failed connection: from now on the session is
// described, and stored, as suspended, as after an exit.
async::Task<void> store_agent_gone(const AgentTaskInputs& in) {
  {
    auto guard = co_await in.state.turn_state->mutex.lock();
    in.state.turn_state->value.agent_gone = true;
  }
  co_await in.record->persist(*in.records);
}

// Whether the prompt goes back through the prompt gate, which brings the
// session back from its record for it: only from a launch that had opened
// and was neither ended by a client nor stopped with the daemon, and only
// once (a prompt handed back before is not handed back again).
bool goes_back(const AgentTaskInputs& in, const command::Prompt& prompt, bool opened) {
  const bool ended = (in.end && in.end->ended()) || in.agent_groups->shutting_down();
  return opened && !ended && !prompt.handed_back && !in.manager.expired();
}

bool hands_back_a_prompt(const AgentTaskInputs& in, const std::vector<SessionCommand>& left, bool opened) {
  for (const SessionCommand& command : left) {
    if (auto* p = std::get_if<command::Prompt>(&command); p && goes_back(in, *p, opened)) return true;
  }
  return false;
}

// Commands this launch never carried out. A prompt that goes back (above)
// is returned, to go to the head of the session's line as the launch is
// released; every other command is answered with the error, as one sent a
// moment later would be, but for the client `told` already why the launch
// ended (a failure to open, or of its connection), which has its answer.
std::vector<command::Prompt> sort_left_commands(const AgentTaskInputs& in, std::vector<SessionCommand> left,
                                                bool opened, const std::optional<ClientConnection>& told) {
  std::vector<command::Prompt> back;
  const auto refuse = [&](const ClientConnection& client) {
    if (client != told) send_error_message(*in.outbound, client, in.session_id, std::string(kNoLongerRunning));
  };
  for (SessionCommand& command : left) {
    if (auto* p = std::get_if<command::Prompt>(&command)) {
      if (goes_back(in, *p, opened)) {
        p->handed_back = true;
        back.push_back(std::move(*p));
      } else {
        refuse(p->from.connection);
      }
    } else if (auto* m = std::get_if<command::SetMode>(&command)) {
      refuse(m->from.connection);
    } else if (auto* c = std::get_if<command::SetConfigOption>(&command)) {
      refuse(c->from.connection);
    }
  }
  return back;
}

// The launch's last steps, once its agent is gone: the record's last write,
// then the launch's release (what waits for it goes on), with the prompts it
// hands back first in the session's line; the other commands it left are
// answered.
async::Task<void> end_launch_task(const AgentTaskInputs& in, std::vector<SessionCommand> left, bool opened,
                                  std::optional<ClientConnection> told) {
  co_await in.record->close(*in.records);
  std::vector<command::Prompt> back = sort_left_commands(in, std::move(left), opened, told);
  if (std::shared_ptr<SessionManager> manager = in.manager.lock()) {
    // Waiting again, as before its launch took it: it counts against its
    // device (it was let in once, so it is not refused now).
    for (command::Prompt& p : back) {
      if (!p.held.holds()) p.held = manager->waiting->keep_prompt(in.session_id, p.from, waiting_bytes(p));
    }
  }
  std::shared_ptr<SessionLine> line = co_await release_launch(in.live_sessions, in.session_id, in.launch, std::move(back));
  if (std::shared_ptr<SessionManager> manager = in.manager.lock(); manager && line) {
    start_line(*manager, in.runtime, in.session_id, std::move(line));
  }
}

std::string os_error_text(const proc::Error& e) {
  return e.sys_errno() != 0 ? std::string(std::strerror(e.sys_errno())) : e.message();
}

async::Task<void> wait_for_exit(proc::Child& child) { co_await child.wait(); }

// Whether the agent exits within `ms`; false as well once `end` is
// silenced, which ends the wait at once.
async::Task<bool> exits_within(proc::Child& child, std::uint64_t ms, bridge::SessionEnd* end) {
  using namespace asio::experimental::awaitable_operators;
  const auto limit = std::chrono::milliseconds(ms);
  if (!end) co_return co_await async::with_timeout(limit, wait_for_exit(child));
  auto first = co_await (wait_for_exit(child) || end->silenced() || async::sleep_for(limit));
  co_return first.index() == 0;
}

// How long an agent that closed its output may take to exit on its own.
constexpr std::uint64_t kDepartureGraceMs = 2000;

// "exit code 3", "killed by signal 9".
std::string exit_status_text(const proc::ExitStatus& status) {
  if (status.signal != 0) return "killed by signal " + std::to_string(status.signal);
  return "exit code " + std::to_string(status.code);
}

// Ends the agent at once, as the daemon's stop does, and reaps it.
async::Task<void> stop_agent_now(proc::Child& child) {
  try {
    child.kill_group(SIGKILL);
    co_await child.wait();
  } catch (const std::exception&) {
    // As in stop_agent_process: the Child still reaps on destruction.
  }
}

// The exit status of an agent whose output has closed; one that lingers is stopped.
async::Task<std::string> reap_departed_agent(proc::Child& child, bridge::SessionEnd* end) {
  co_await stop_agent_process(child, kDepartureGraceMs, end);
  std::optional<proc::ExitStatus> status = child.try_wait();
  co_return status ? exit_status_text(*status) : std::string("unknown status");
}

}  // namespace

async::Task<void> forward_agent_stderr(proc::PipeReader err) {
  bool logging = true;
  co_await acp::read_stderr_lines(std::move(err), [&logging](std::string_view line) {
    if (!logging) return;
    if (!core::is_valid_utf8(line)) {
      logging = false;
      return;
    }
    core::log::debug("agent_stderr", line);
  });
}

async::Task<void> stop_agent_process(proc::Child& child, std::uint64_t grace_ms, bridge::SessionEnd* end) {
  try {
    if (co_await exits_within(child, grace_ms, end) || child.try_wait()) co_return;
    // Asked to stop first; killed when it does not within its own grace,
    // or at once when the session is deleted meanwhile.
    if (!(end && end->silent())) {
      child.kill_group(SIGTERM);
      if (co_await exits_within(child, acp_sigterm_ms(), end)) co_return;
    }
    if (!child.try_wait()) child.kill_group(SIGKILL);
    co_await child.wait();
  } catch (const std::exception&) {
    // Every failure of the teardown is dropped; the Child still reaps on destruction.
  }
}

std::vector<SessionCommand> take_left_commands(async::Receiver<SessionCommand>& commands) {
  std::vector<SessionCommand> left;
  while (auto command = commands.try_recv()) left.push_back(std::move(*command));
  commands.close();
  return left;
}

async::Task<bool> remove_launch_entry(std::weak_ptr<LiveSessionMap> live_sessions, std::string session_id,
                                      std::uint64_t launch_seq) {
  auto map = live_sessions.lock();
  if (!map) co_return false;
  std::optional<LiveSession> removed;
  {
    auto guard = co_await map->mutex.lock();
    auto it = map->sessions.find(session_id);
    if (it != map->sessions.end() && it->second.launch_seq == launch_seq) {
      removed = std::move(it->second);
      map->sessions.erase(it);
    }
  }
  // `removed` (and its command sender) is dropped here, outside the lock.
  co_return removed.has_value();
}

async::Task<bool> tell_launch_end(std::weak_ptr<LiveSessionMap> live_sessions, std::string session_id,
                                  std::uint64_t launch_seq, bool leave, std::function<void()> tell) {
  auto map = live_sessions.lock();
  if (!map) co_return false;
  std::optional<LiveSession> removed;
  {
    auto guard = co_await map->mutex.lock();
    auto it = map->sessions.find(session_id);
    if (it != map->sessions.end() && it->second.launch_seq != launch_seq) co_return false;
    if (leave && it != map->sessions.end()) {
      removed = std::move(it->second);
      map->sessions.erase(it);
    }
    tell();
  }
  // `removed` (and its command sender) is dropped here, outside the lock.
  co_return true;
}

async::Task<void> run_agent_session(AgentTaskInputs in) {
  auto ex = co_await asio::this_coro::executor;
  const std::uint64_t launch_seq = in.launch->launch_seq;
  // A line of nothing but quotes splits into empty words: no program either.
  if (in.command.words.empty() || in.command.words.front().empty()) {
    std::string message = "invalid agent command: " + in.command.command_line;
    ClientConnection told = co_await report_error(in, std::move(message));
    co_await remove_launch_entry(in.live_sessions, in.session_id, launch_seq);
    co_await end_launch_task(in, take_left_commands(in.command_rx), false, std::move(told));
    co_return;
  }

  proc::Command command = acp::build_agent_command(in.command.words, in.cwd, in.command.env);
  auto child = proc::Child::spawn(ex, command);
  if (!child) {
    const std::string& first = in.command.words.front();
    std::string error = os_error_text(child.error());
    core::log::warn(kTarget, "agent spawn failed; tearing down session",
                    {{"session_id", in.session_id}, {"command", first}, {"error", error}});
    std::string message = "failed to spawn agent " + first + ": " + error;
    ClientConnection told = co_await report_error(in, std::move(message));
    co_await remove_launch_entry(in.live_sessions, in.session_id, launch_seq);
    co_await end_launch_task(in, take_left_commands(in.command_rx), false, std::move(told));
    co_return;
  }

  // Registered until the agent is reaped: the daemon's stop kills it in
  // whatever this launch is doing, the waits of its teardown included.
  AgentGroupEntry group_entry(in.agent_groups, launch_seq, *child);
  auto to_agent = child->take_stdin();
  auto from_agent = child->take_stdout();
  auto agent_err = child->take_stderr();
  async::spawn(ex, forward_agent_stderr(std::move(*agent_err)));

  auto connection = std::make_shared<acp::Connection>(ex, std::move(*from_agent), std::move(*to_agent));
  auto pending_chunk = in.state.history_log->pending_chunk();
  // A restored session's agent may replay the conversation while it opens.
  const bool restoring = is_restore(in.start);
  std::shared_ptr<bridge::OpeningGate> opening_gate;
  if (restoring) opening_gate = std::make_shared<bridge::OpeningGate>();
  bridge::register_session_client(*connection, std::make_shared<bridge::SessionAcpClient>(bridge::SessionAcpClient{
                                                   in.session_id, in.outbound, in.pending_permissions,
                                                   in.state.agent_surface, in.state.history_log,
                                                   in.state.last_activity_ms, opening_gate, in.end}));

  std::function<async::Task<void>(std::string)> prompt_answered;
  if (std::shared_ptr<SessionManager> manager = in.manager.lock()) prompt_answered = manager->test_hooks.prompt_answered;
  SessionDriver driver(DriverInputs{in.session_id, in.cwd, in.agent_id, in.created_at, std::move(in.start), in.state,
                                    in.record, in.reply_target, in.outbound, in.records, in.idle_suspend_ms,
                                    in.live_sessions, std::move(in.command_rx), launch_seq, connection,
                                    pending_chunk, opening_gate, in.runtime ? in.runtime : ex, in.agent_groups,
                                    in.end, std::move(prompt_answered)});
  auto driving = driver.run();
  std::optional<acp::RpcError> failure = co_await connection->run(std::move(driving));
  // The run has ended the waiting tasks of this agent's questions, and each
  // closed its registry entry (answering "cancelled" while the agent listened).
  connection->close();
  const bool stopping = in.agent_groups->shutting_down();
  // Ended by a client: the agent goes, and nothing of its going is news.
  const bool ended = in.end && in.end->ended();
  if (failure && !stopping && !ended) co_await store_agent_gone(in);
  if (std::shared_ptr<SessionManager> manager = in.manager.lock(); manager && manager->test_hooks.launch_leaving) {
    co_await manager->test_hooks.launch_leaving(in.session_id);
  }
  // Out of the live ones first, so that no command can follow those left.
  co_await remove_launch_entry(in.live_sessions, in.session_id, launch_seq);
  std::vector<SessionCommand> left = take_left_commands(driver.commands());
  // The command the driver had in hand goes first, as it came first.
  if (auto held = driver.take_in_hand()) left.insert(left.begin(), std::move(*held));
  const bool opened = driver.opened() && !failure;
  std::optional<ClientConnection> told = driver.open_failure_told();

  if (std::shared_ptr<SessionManager> manager = in.manager.lock(); manager && manager->test_hooks.agent_stopping) {
    co_await manager->test_hooks.agent_stopping(in.session_id);
  }
  // The agent goes before the launch does: no two agents of a session run at once.
  if (driver.idle_suspended()) {
    co_await stop_agent_process(*child, acp_graceful_ms(), in.end.get());
    core::log::info(kTarget, "idle session suspended; agent torn down", {{"session_id", in.session_id}});
  } else if (failure) {
    co_await stop_agent_now(*child);
    if (!stopping && !ended) {
      auto departure = co_await report_departure(in, "agent connection error: " + rpc_error_text(*failure, true));
      if (departure) told = std::move(departure);
    }
  } else if (driver.agent_left() && !ended) {
    // The driver has stored the session and taken it out of the live ones.
    std::string status = co_await reap_departed_agent(*child, in.end.get());
    core::log::warn(kTarget, "agent exited", {{"session_id", in.session_id}, {"status", status}});
    // A prompt that goes back brings the session back: the exit is no news then.
    if (!driver.agent_loss_reported() && !stopping && !hands_back_a_prompt(in, left, opened)) {
      co_await report_departure(in, "agent exited: " + status);
    }
  } else {
    co_await stop_agent_now(*child);
    // Ended while it opened: the client waiting for "session_started" is
    // answered (a resurrection's client has its prompt answered instead).
    if (ended && !stopping && !driver.opened() && !restoring && !told) {
      told = co_await report_error(in, std::string(kNoLongerRunning));
    }
  }
  co_await end_launch_task(in, std::move(left), opened, std::move(told));
}

}  // namespace qv::session
