#include "session/start_session.h"

#include <atomic>
#include <filesystem>
#include <system_error>

#include "async/blocking.h"
#include <boost/asio/this_coro.hpp>

#include "async/runtime.h"
#include "core/env.h"
#include "core/log.h"
#include "session/agent_task.h"
#include "session/launches.h"
#include "session/log_target.h"
#include "session/session_commands.h"
#include "session/session_line.h"

namespace qv::session {
namespace {

// Registers the session's launch for a new start. A launch of the session
// that is there already (coming back, live or ending) is ended, as a delete
// would end it, and its going is waited for: the session it replaces may no
// longer write its record, and no two launches of a session ever run at once.
// What waited for the session it replaces is answered: it was not meant for
// the new one. A delete of the id under way ends first: it would otherwise
// remove the new session's record as it is written.
async::Task<std::shared_ptr<SessionLaunch>> take_over_launch(SessionManager& manager, const std::string& session_id) {
  LiveSessionMap& map = *manager.live_sessions;
  for (;;) {
    std::shared_ptr<SessionLaunch> other;
    std::uint64_t seen = 0;
    std::optional<std::uint64_t> deleting;
    std::optional<LiveSession> replaced;
    std::vector<Deferred> cut;
    UndoBeforeEnd undo;
    {
      auto guard = co_await map.mutex.lock();
      undo = co_await undo_before_end_locked(map, session_id);
      cut = cut_line(map, session_id);
      auto it = map.launches.find(session_id);
      if (it != map.launches.end()) {
        other = it->second;
        seen = other->changed.generation();
        replaced = end_launch(map, session_id, true, true);
      } else if (map.deletions.contains(session_id)) {
        deleting = map.deletions_ended.generation();
      } else {
        std::shared_ptr<SessionLaunch> launch = register_launch(map, session_id);
        guard.unlock();
        co_await finish_undo(map, std::move(undo));
        answer_cut(manager, session_id, std::move(cut));
        co_return launch;
      }
    }
    replaced.reset();
    co_await finish_undo(map, std::move(undo));
    answer_cut(manager, session_id, std::move(cut));
    if (deleting) {
      co_await map.deletions_ended.notified_since(*deleting);
    } else {
      co_await launch_changed(std::move(other), seen);
    }
  }
}

// A new session's launch, in a task of its own that keeps the manager.
async::Task<void> launch_new_session(std::shared_ptr<SessionManager> manager, std::string session_id,
                                     ResolvedAgentCommand command, std::string agent_id, std::string cwd,
                                     SessionLaunchOptions options, outbound::Sender from, std::int64_t created_at,
                                     std::shared_ptr<SessionLaunch> launch) {
  const std::string id = session_id;
  bool failed = false;
  try {
    co_await launch_agent_session(std::move(session_id), std::move(command), std::move(agent_id), std::move(cwd),
                                  std::move(options), *manager, std::move(from), created_at, created_at, launch);
  } catch (const std::exception& e) {
    failed = true;
    core::log::error(kTarget, "session launch failed", {{"session_id", id}, {"error", e.what()}});
  }
  // A launch that never entered would keep every later message of the
  // session waiting for it.
  if (failed && !launch->entered) co_await release_launch(manager->live_sessions, id, std::move(launch));
}

}  // namespace

std::expected<std::string, std::string> resolve_session_cwd(const std::string& cwd) {
  std::string path = cwd;
  if (!cwd.empty() && cwd.front() == '~') {
    auto home = core::env_var("USERPROFILE");
    if (!home) home = core::env_var("HOME");
    if (!home) return std::unexpected(std::string("invalid_cwd: cwd starts with '~' but the home directory is not set"));
    path = *home + cwd.substr(1);
  }
  if (path.empty()) return std::unexpected(std::string("invalid_cwd: cwd is required"));
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) {
    std::string reason = ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
    return std::unexpected("invalid_cwd: cwd " + path + " is not accessible: " + reason);
  }
  if (!std::filesystem::is_directory(status)) return std::unexpected("invalid_cwd: cwd " + path + " is not a directory");
  return path;
}

async::Task<std::expected<std::string, std::string>> start_session(SessionManager& manager, outbound::Sender from,
                                                                   std::string session_id, std::string agent_id,
                                                                   std::string cwd, StartOptions options,
                                                                   std::int64_t created_at, StartReturns returns) {
  auto folder = resolve_session_cwd(cwd);
  if (!folder) co_return std::unexpected(folder.error());
  auto command = resolve_agent_command(manager, agent_id, options.launch_mode);
  if (!command) co_return std::unexpected("no agent command configured for agent_id " + agent_id);
  // A new session under a known id starts a new history: the old record
  // goes once no launch of the old session is left to write it, so the two
  // never mix.
  std::shared_ptr<SessionLaunch> launch = co_await take_over_launch(manager, session_id);
  if (auto deleted = co_await manager.records->delete_session_record(session_id); !deleted) {
    co_await release_launch(manager.live_sessions, session_id, std::move(launch));
    co_return std::unexpected("failed to delete the earlier session record: " + deleted.error());
  }
  SessionLaunchOptions launch_options(std::move(options));
  std::string folder_copy = *folder;
  if (returns == StartReturns::once_entered) {
    co_await launch_agent_session(std::move(session_id), std::move(*command), std::move(agent_id),
                                  std::move(folder_copy), std::move(launch_options), manager, std::move(from),
                                  created_at, created_at, std::move(launch));
    co_return *folder;
  }
  // The probe of the folder (git) and the launch's entry go on in a task of
  // their own: the caller's connection reads on meanwhile. What comes for
  // the session until it enters waits in its line.
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  const asio::any_io_executor executor = manager.executor ? *manager.executor : here;
  async::spawn(executor, launch_new_session(manager.shared_from_this(), std::move(session_id), std::move(*command),
                                            std::move(agent_id), std::move(folder_copy), std::move(launch_options),
                                            std::move(from), created_at, std::move(launch)));
  co_return *folder;
}

async::Task<void> launch_agent_session(std::string session_id, ResolvedAgentCommand command, std::string agent_id,
                                       std::string cwd, SessionLaunchOptions options, SessionManager& manager,
                                       outbound::Sender from, std::int64_t created_at, std::int64_t last_activity_ms,
                                       std::shared_ptr<SessionLaunch> launch, std::optional<command::Prompt> first) {
  const ClientConnection& client = from.connection;
  auto [command_tx, command_rx] = async::make_channel<SessionCommand>();
  const std::uint64_t launch_seq = launch->launch_seq;
  auto surface = make_locked<acp::AgentSurface>();
  const std::shared_ptr<bridge::HistoryLog> history_log = launch->history;
  // Set as the launch enters: a connection may attach until then.
  auto reply_target = history_log->reply_target();
  auto last_activity = std::make_shared<std::atomic<std::uint64_t>>(last_activity_ms < 0 ? 0 : static_cast<std::uint64_t>(last_activity_ms));

  // No lock is held while git runs, nor any thread: it is awaited.
  auto probe = tracking::create_change_tracker(cwd);
  std::shared_ptr<tracking::ChangeTracker> tracker = co_await std::move(probe);

  auto turn_changes = make_locked<std::vector<tracking::FileChange>>();
  auto turn_state = make_locked<TurnState>();
  const StartOptions* start = std::get_if<StartOptions>(&options);
  auto persist = std::make_shared<std::atomic<bool>>(start ? start->persist : true);
  SessionState state{persist, last_activity, history_log, surface, turn_state};
  // Empty for a new session, the stored events for a resurrected one, which
  // the store holds already.
  std::uint64_t stored_events = 0;
  {
    auto guard = co_await history_log->mutex.lock();
    stored_events = history_log->events.size();
  }
  auto record = std::make_shared<LiveRecordWriter>(SessionIdentity{session_id, agent_id, cwd, created_at}, state,
                                                   stored_events, manager.live_sessions, launch);

  AgentTaskInputs inputs;
  inputs.session_id = session_id;
  inputs.command = std::move(command);
  inputs.cwd = cwd;
  inputs.agent_id = agent_id;
  inputs.created_at = created_at;
  inputs.start = std::move(options);
  inputs.state = state;
  inputs.record = record;
  inputs.reply_target = reply_target;
  inputs.outbound = manager.outbound;
  inputs.pending_permissions = manager.pending_permissions;
  inputs.records = manager.records;
  inputs.idle_suspend_ms = manager.idle_suspend_ms;
  inputs.live_sessions = manager.live_sessions;
  inputs.command_rx = std::move(command_rx);
  inputs.launch = launch;
  inputs.agent_groups = manager.agent_groups;
  inputs.running = AgentTaskEntry(manager.agent_groups);
  auto executor = manager.executor ? *manager.executor : co_await asio::this_coro::executor;
  inputs.runtime = executor;
  inputs.manager = manager.weak_from_this();
  inputs.end = launch->end;
  const bool restoring = is_restore(inputs.start);

  // The client waiting on the launch: the prompt's, when it brings the session back.
  ClientConnection waiting = client;
  if (first) waiting = first->from.connection;
  bool entered = false;
  {
    LiveSession session;
    session.origin_client_id = client.client_id;
    session.agent_id = std::move(agent_id);
    session.cwd = std::move(cwd);
    session.command_sender = std::move(command_tx);
    session.persist = persist;
    session.turn_state = turn_state;
    session.history_log = history_log;
    session.agent_surface = surface;
    session.reply_target = reply_target;
    session.last_activity_ms = last_activity;
    session.agent_connection = make_locked<std::optional<InterruptHandle>>();
    session.change_tracker = std::move(tracker);
    session.turn_changes = turn_changes;
    session.record = std::move(record);
    session.launch_seq = launch_seq;
    session.created_at = created_at;

    if (manager.test_hooks.launch_entering) co_await manager.test_hooks.launch_entering(session_id);
    auto guard = co_await manager.live_sessions->mutex.lock();
    // Ended (deleted, cancelled) while it came, or the daemon stops: it never enters.
    if (!launch->end->ended() && !manager.agent_groups->shutting_down()) {
      // The prompt that brought the session back is its first command,
      // admitted as the launch enters: nothing comes between.
      if (first) {
        turn_state->value.waiting = true;
        turn_state->value.waiting_started_at = now_ms();
        session.command_sender.send(SessionCommand(std::move(*first)));
      }
      // A stored session's messages go to whoever attached while it came
      // back, when that was sent after the prompt, else to its client; a
      // new session's, to the client that started it.
      reply_target->value = claim_of(from);
      if (restoring && launch->attached) reply_target->value.claim(*launch->attached);
      launch->persist = persist;
      launch->entered = true;
      manager.live_sessions->sessions.insert_or_assign(session_id, std::move(session));
      wake_line(*manager.live_sessions, session_id);
      entered = true;
      // Told as it enters: before anything of the launch, and after all of
      // the session's launch before it, which has ended.
      if (restoring) {
        send_daemon_message(*manager.outbound, client,
                            json::Json{{"t", "session_resurrecting"}, {"session_id", session_id}});
      }
    }
  }
  if (!entered) {
    co_await release_launch(manager.live_sessions, session_id, launch);
    if (!manager.agent_groups->shutting_down()) {
      send_error_message(*manager.outbound, waiting, session_id, std::string(kNoLongerRunning));
    }
    co_return;
  }
  launch->changed.notify_all();
  async::spawn(executor, run_agent_session(std::move(inputs)));
}

}  // namespace qv::session
