#include "session/session_manager.h"

#include <chrono>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "async/runtime.h"
#include "core/log.h"
#include "records/file_names.h"
#include "records/record_load.h"
#include "session/idle_reaper.h"
#include "session/record_release.h"
#include "session/session_line.h"

namespace qv::session {
namespace {

// Long enough for killed agents' tasks to finish their last writes; an agent
// whose stdout a stray process keeps open must not hold the shutdown forever.
constexpr std::chrono::milliseconds kDrainLimit{5000};

}  // namespace

std::shared_ptr<SessionManager> new_session_manager(std::shared_ptr<Outbound> outbound, std::int64_t idle_suspend_ms,
                                                    std::optional<asio::any_io_executor> runtime) {
  auto manager = std::make_shared<SessionManager>();
  manager->agent_commands = agent_commands_from_env();
  manager->fallback_command = fallback_command_from_env();
  manager->outbound = std::move(outbound);
  manager->live_sessions = std::make_shared<LiveSessionMap>();
  manager->pending_permissions = std::make_shared<bridge::PermissionRegistry>();
  manager->history_thinning_versions = std::make_shared<Locked<std::unordered_map<std::string, std::uint32_t>>>();
  manager->binary_history_clients = std::make_shared<Locked<std::unordered_set<std::string>>>();
  manager->data_dir = data_dir_from_env();
  manager->live_preview = live_preview::new_preview_registry(manager->data_dir, manager->downloads);
  // The stored sessions are read in parallel on the blocking pool.
  asio::execution_context* blocking_pool = runtime ? &asio::query(*runtime, asio::execution::context) : nullptr;
  manager->records = records::load_session_records(records::resolve_sessions_dir(manager->data_dir), blocking_pool);
  manager->idle_suspend_ms = idle_suspend_ms;
  manager->executor = runtime;
  if (runtime) async::spawn(*runtime, release_unused_histories(manager->records));
  if (idle_suspend_ms > 0 && runtime) {
    async::spawn(*runtime, run_idle_reaper(manager->live_sessions, idle_suspend_ms));
    manager->idle_reaper_started = true;
  }
  return manager;
}

std::optional<ResolvedAgentCommand> resolve_agent_command(const SessionManager& manager, std::string_view agent_id,
                                                          const std::optional<std::string>& launch_mode) {
  std::optional<std::filesystem::path> installed;
  if (manager.data_dir) installed = *manager.data_dir / "installed-agents.json";
  return resolve_agent_command(installed, manager.agent_commands, manager.fallback_command, agent_id, launch_mode);
}

async::Task<void> drain_sessions_on_shutdown(SessionManager& manager) {
  // First, so that no driver or agent task reports the ends below as failures.
  manager.agent_groups->begin_shutdown();
  std::unordered_map<std::string, LiveSession> taken;
  std::vector<std::pair<std::string, std::vector<Deferred>>> waiting;
  {
    auto guard = co_await manager.live_sessions->mutex.lock();
    taken.swap(manager.live_sessions->sessions);
    // Nothing that waits for a session is carried out any more.
    waiting = cut_all_lines(*manager.live_sessions);
  }
  for (auto& [id, cut] : waiting) answer_cut(manager, id, std::move(cut));
  std::size_t count = taken.size();
  std::vector<std::shared_ptr<LiveRecordWriter>> records;
  records.reserve(count);
  for (const auto& [id, session] : taken) {
    if (session.record) records.push_back(session.record);
  }
  // Dropping each session closes its command channel. A driver in the middle
  // of a turn would wait on its agent, so every agent's group is killed as
  // well (those of sessions ended earlier and still winding down included):
  // no agent outlives the daemon, and each task then sees its connection
  // close and ends.
  // The agents go before their open questions are withdrawn: an agent told
  // "cancelled" could still end its turn, and the stop would then store a
  // "turn_done" its client never saw.
  manager.agent_groups->kill_all();
  for (const auto& [id, session] : taken) manager.pending_permissions->remove_session(id);
  taken.clear();
  if (count > 0) {
    core::log::info("quillvane::session", "shutdown: dropped live sessions; draining drivers", {{"sessions", count}});
  }
  // A task still suspended when the runtime stops would be lost mid-way (a
  // record half written, its agent unreaped): the drain ends when they have.
  if (!co_await manager.agent_groups->wait_for_tasks(kDrainLimit)) {
    core::log::warn("quillvane::session", "shutdown: agent session tasks still running after the drain",
                    {{"limit_ms", kDrainLimit.count()}});
  }
  // Every live session's record holds what its client was sent; a turn cut
  // short stays open in the history, as after a crash. Each task's last write
  // stored it once the agent's final output had been taken in; a task still
  // running past the limit has its session written here.
  for (const auto& record : records) co_await record->persist(*manager.records);
}

}  // namespace qv::session
