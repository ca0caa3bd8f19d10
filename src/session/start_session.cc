#include "session/start_session.h"

#include <atomic>
#include <filesystem>
#include <system_error>

#include "async/blocking.h"
#include <boost/asio/this_coro.hpp>

#include "async/runtime.h"
#include "core/env.h"
#include "session/agent_task.h"

namespace qv::session {
namespace {

std::atomic<std::uint64_t> g_launch_counter{1};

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

async::Task<std::expected<std::string, std::string>> start_session(SessionManager& manager, ClientConnection client,
                                                                   std::string session_id, std::string agent_id,
                                                                   std::string cwd, StartOptions options,
                                                                   std::int64_t created_at) {
  auto folder = resolve_session_cwd(cwd);
  if (!folder) co_return std::unexpected(folder.error());
  auto command = resolve_agent_command(manager, agent_id, options.launch_mode);
  if (!command) co_return std::unexpected("no agent command configured for agent_id " + agent_id);
  // A new session under a known id starts a new history: the session it
  // replaces may no longer write its record, and the old record goes first,
  // so the two never mix.
  {
    auto guard = co_await manager.live_sessions->mutex.lock();
    auto it = manager.live_sessions->sessions.find(session_id);
    if (it != manager.live_sessions->sessions.end()) it->second.persist->store(false);
  }
  co_await manager.records->delete_session_record(session_id);
  auto history = std::make_shared<bridge::HistoryLog>();
  SessionLaunchOptions launch(std::move(options));
  std::string folder_copy = *folder;
  co_await launch_agent_session(std::move(session_id), std::move(*command), std::move(agent_id),
                                std::move(folder_copy), std::move(launch), manager, std::move(client),
                                std::move(history), created_at, created_at);
  co_return *folder;
}

async::Task<void> launch_agent_session(std::string session_id, ResolvedAgentCommand command, std::string agent_id,
                                       std::string cwd, SessionLaunchOptions options, SessionManager& manager,
                                       ClientConnection client, std::shared_ptr<bridge::HistoryLog> history_log,
                                       std::int64_t created_at, std::int64_t last_activity_ms) {
  auto [command_tx, command_rx] = async::make_channel<SessionCommand>();
  std::uint64_t launch_seq = g_launch_counter.fetch_add(1);
  auto surface = make_locked<acp::AgentSurface>();
  auto reply_target = history_log->reply_target();
  reply_target->value = client;
  auto last_activity = std::make_shared<std::atomic<std::uint64_t>>(last_activity_ms < 0 ? 0 : static_cast<std::uint64_t>(last_activity_ms));

  // No lock is held while git runs.
  auto probe = [cwd] { return tracking::create_change_tracker(cwd); };
  std::shared_ptr<tracking::ChangeTracker> tracker = co_await async::run_blocking(std::move(probe));

  auto turn_changes = make_locked<std::vector<tracking::FileChange>>();
  auto turn_state = make_locked<TurnState>();
  const StartOptions* start = std::get_if<StartOptions>(&options);
  auto persist = std::make_shared<std::atomic<bool>>(start ? start->persist : true);
  SessionState state{persist, last_activity, history_log, surface, turn_state};
  // The history is still the caller's alone: empty for a new session, the
  // stored events for a resurrected one, which the store holds already.
  const std::uint64_t stored_events = history_log->events.size();
  auto record = std::make_shared<LiveRecordWriter>(SessionIdentity{session_id, agent_id, cwd, created_at}, state,
                                                   stored_events);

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
  inputs.launch_seq = launch_seq;
  inputs.agent_groups = manager.agent_groups;
  inputs.running = AgentTaskEntry(manager.agent_groups);
  auto executor = manager.executor ? *manager.executor : co_await asio::this_coro::executor;
  inputs.runtime = executor;
  inputs.manager = manager.weak_from_this();
  inputs.end = std::make_shared<bridge::SessionEnd>();
  const bool restoring = is_restore(inputs.start);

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
    session.end = inputs.end;

    if (manager.test_hooks.launch_entering) co_await manager.test_hooks.launch_entering(session_id);
    auto guard = co_await manager.live_sessions->mutex.lock();
    auto [it, inserted] = manager.live_sessions->sessions.try_emplace(session_id);
    // A replaced session loses its entry here; its driver winds down once its channel closes.
    it->second = std::move(session);
    // Told as the launch enters, under the lock that an earlier launch of the
    // session takes to tell of its end: that end is told before, or not at all.
    if (restoring) {
      send_daemon_message(*manager.outbound, client,
                          json::Json{{"t", "session_resurrecting"}, {"session_id", session_id}});
    }
  }

  async::spawn(executor, run_agent_session(std::move(inputs)));
}

}  // namespace qv::session
