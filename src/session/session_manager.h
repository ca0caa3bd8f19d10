// The live agent sessions of one daemon run, with the shared maps that tasks
// outliving a single call keep references to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "async/asio.h"
#include "download/cancel.h"
#include "live_preview/preview_registry.h"
#include "records/record_store.h"
#include "session/agent_commands.h"
#include "session/agent_groups.h"
#include "session/live_session.h"
#include "session/locked.h"
#include "session/outbound.h"
#include "session/waiting_bounds.h"
#include "bridge/permission_registry.h"

namespace qv::session {

// Seams for tests that force the order of a race; each is awaited at its
// point when set.
struct SessionTestHooks {
  // A prompt has passed the waiting gate and is about to be queued.
  std::function<async::Task<void>(std::string session_id)> prompt_admitted;
  // A launch is about to enter the live sessions.
  std::function<async::Task<void>(std::string session_id)> launch_entering;
  // A launch whose agent connection has ended is about to leave the live sessions.
  std::function<async::Task<void>(std::string session_id)> launch_leaving;
  // That launch has left them and is about to stop its agent (given its
  // grace after an idle suspension).
  std::function<async::Task<void>(std::string session_id)> agent_stopping;
  // A delete has ended the session and is about to remove its record.
  std::function<async::Task<void>(std::string session_id)> record_deleting;
  // An attach holds the session's output, before it copies the history and
  // becomes the reply target.
  std::function<async::Task<void>(std::string session_id)> attach_holding;
  // An attach's reply is ready, the session's output still held, before it is sent.
  std::function<async::Task<void>(std::string session_id)> attach_replying;
  // A session's line has taken its head message out (and registered the
  // launch that brings the session back for a prompt), before it carries
  // it out.
  std::function<async::Task<void>(std::string session_id)> line_carrying;
  // A session's line's runner is about to look at its head message.
  std::function<async::Task<void>(std::string session_id)> line_looking;
  // An end (a delete, a cancel) has ended the session's launch and still
  // holds the live sessions' lock, before it lets go of it.
  std::function<async::Task<void>(std::string session_id)> session_ending;
  // A driver has the agent's answer to its prompt, before it looks at
  // whether the session's end silenced the turn.
  std::function<async::Task<void>(std::string session_id)> prompt_answered;
};

struct SessionManager : std::enable_shared_from_this<SessionManager> {
  std::optional<std::string> fallback_command;
  std::shared_ptr<Outbound> outbound;
  std::unordered_map<std::string, std::string> agent_commands;
  std::shared_ptr<LiveSessionMap> live_sessions;
  // What each session and each device holds for later.
  std::shared_ptr<WaitingBounds> waiting = std::make_shared<WaitingBounds>();
  std::shared_ptr<bridge::PermissionRegistry> pending_permissions;
  std::shared_ptr<Locked<std::unordered_map<std::string, std::uint32_t>>> history_thinning_versions;
  // Clients whose latest attach allowed binary history frames.
  std::shared_ptr<Locked<std::unordered_set<std::string>>> binary_history_clients;
  std::shared_ptr<records::SessionRecordStore> records;
  std::shared_ptr<live_preview::PreviewRegistry> live_preview;
  std::int64_t idle_suspend_ms = 0;
  bool idle_reaper_started = false;
  // Where "installed-agents.json" lives; none without a data directory.
  std::optional<std::filesystem::path> data_dir;
  // Requested when the daemon stops: ends the downloads made for it (agent
  // archives, the tunnel client), which would otherwise hold the stop.
  std::shared_ptr<download::Cancel> downloads = std::make_shared<download::Cancel>();
  // Every running agent's process group, stopped at shutdown.
  std::shared_ptr<AgentGroups> agent_groups = std::make_shared<AgentGroups>();
  // The runtime that drivers are spawned on; the caller's when absent.
  std::optional<asio::any_io_executor> executor;
  SessionTestHooks test_hooks;
};

// Reads the agent commands of the environment, loads the session records and,
// when `idle_suspend_ms` > 0 and a runtime is given, starts the idle reaper.
std::shared_ptr<SessionManager> new_session_manager(std::shared_ptr<Outbound> outbound, std::int64_t idle_suspend_ms,
                                                    std::optional<asio::any_io_executor> runtime = std::nullopt);

// The installed agents, then QUILLVANE_DM_ACP_AGENTS, then QUILLVANE_DM_ACP_COMMAND.
std::optional<ResolvedAgentCommand> resolve_agent_command(const SessionManager& manager, std::string_view agent_id,
                                                          const std::optional<std::string>& launch_mode);

// Takes every live session out and drops it, kills every agent's process
// group, logs when there was any session, and waits (boundedly) until every
// agent session task, live or already ended by a client, has finished: each
// writes its session's record (when its persist flag is set) with the
// history as it stands. The sessions of tasks still running are written then.
async::Task<void> drain_sessions_on_shutdown(SessionManager& manager);

}  // namespace qv::session
