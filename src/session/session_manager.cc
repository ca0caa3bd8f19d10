#include "session/session_manager.h"

#include <chrono>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "async/runtime.h"
#include "async/sleep.h"
#include "core/log.h"
#include "records/file_names.h"
#include "records/record_load.h"
#include "session/idle_reaper.h"

namespace qv::session {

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
  manager->live_preview = live_preview::new_preview_registry(manager->data_dir);
  // The stored sessions are read in parallel on the blocking pool.
  asio::execution_context* blocking_pool = runtime ? &asio::query(*runtime, asio::execution::context) : nullptr;
  manager->records = records::load_session_records(records::resolve_sessions_dir(manager->data_dir), blocking_pool);
  manager->idle_suspend_ms = idle_suspend_ms;
  manager->executor = runtime;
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
  std::unordered_map<std::string, LiveSession> taken;
  {
    auto guard = co_await manager.live_sessions->mutex.lock();
    taken.swap(manager.live_sessions->sessions);
  }
  std::size_t count = taken.size();
  // Dropping each session closes its command channel; its driver then ends
  // and the agent's process group is killed and reaped. The groups are
  // killed here as well: a driver in the middle of a request may not reach
  // its end before the runtime stops, and no agent may outlive the daemon.
  for (const auto& [id, session] : taken) manager.pending_permissions->remove_session(id);
  taken.clear();
  manager.agent_groups->kill_all();
  if (count == 0) co_return;
  core::log::info("quillvane::session", "shutdown: dropped live sessions; draining drivers", {{"sessions", count}});
  co_await async::sleep_for(std::chrono::milliseconds(250));
}

}  // namespace qv::session
