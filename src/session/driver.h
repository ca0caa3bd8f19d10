// The driver of one live session: opens (or restores) the agent's session,
// then takes the session's commands one at a time until the channel closes
// or the session is suspended for idleness.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acp/connection.h"
#include "async/asio.h"
#include "async/channel.h"
#include "bridge/session_client.h"
#include "records/record_store.h"
#include "outbound/chunk_coalescer.h"
#include "session/agent_groups.h"
#include "session/live_session.h"
#include "session/outbound.h"
#include "session/session_record.h"

namespace qv::session {

struct DriverInputs {
  std::string session_id;
  std::string cwd;
  std::string agent_id;
  std::int64_t created_at = 0;
  SessionLaunchOptions start;
  SessionState state;
  std::shared_ptr<LiveRecordWriter> record;
  SharedLocked<bridge::ReplyTarget> reply_target;
  std::shared_ptr<Outbound> outbound;
  std::shared_ptr<records::SessionRecordStore> records;
  std::int64_t idle_suspend_ms = 0;
  std::weak_ptr<LiveSessionMap> live_sessions;
  async::Receiver<SessionCommand> command_rx;
  std::uint64_t launch_seq = 0;
  std::shared_ptr<acp::Connection> connection;
  SharedLocked<ChunkCoalescer> pending_chunk;
  // Present for a restore: holds back the agent's updates until the session is open.
  std::shared_ptr<bridge::OpeningGate> opening_gate;
  // Where a turn's periodic writes run: beside the session's own strand, so
  // they never wait behind the agent's updates, nor these behind them.
  asio::any_io_executor runtime;
  // Tells whether the daemon is stopping.
  std::shared_ptr<AgentGroups> agent_groups;
  // Set when a delete or cancel ends the session.
  std::shared_ptr<bridge::SessionEnd> end;
  // A seam for tests: awaited as the agent's answer to a prompt is in.
  std::function<async::Task<void>(std::string session_id)> prompt_answered;
};

class SessionDriver {
 public:
  explicit SessionDriver(DriverInputs inputs);

  // Runs inside the connection; never throws. Ends when the session's
  // command queue closes, after an idle suspension, and when the agent's
  // connection has closed (every later request would fail). Abandoned
  // (cancelled) when the connection fails.
  async::Task<void> run();

  // Set once the driver accepted an idle suspension.
  bool idle_suspended() const { return idle_suspend_flag_; }
  // Set when the agent's connection closed while the session was live (the
  // agent exited, or closed its output): the record was written and the
  // session taken out of the live ones.
  bool agent_left() const { return agent_left_ || agent_loss_reported_; }
  // Set when that happened during a turn, whose client heard "prompt failed: ...".
  bool agent_loss_reported() const { return agent_loss_reported_; }
  // Set once the agent's session was opened (or restored) and commands were taken.
  bool opened() const { return opened_; }
  // The client told that the session could not be opened, if one was.
  const std::optional<ClientConnection>& open_failure_told() const { return open_failure_told_; }

  // The session's command queue, for what is left in it once the driver has ended.
  async::Receiver<SessionCommand>& commands() { return in_.command_rx; }
  // The command the driver took and could not carry out: a prompt whose
  // agent left before the prompt reached it (to be handed back), or a
  // command the session's end cut short (to be answered).
  std::optional<SessionCommand> take_in_hand() { return std::exchange(in_hand_, std::nullopt); }

 private:
  async::Task<bool> open_session();
  async::Task<bool> native_restore(std::string_view method, const std::string& stored, std::string_view mode,
                                   std::string_view label);
  async::Task<void> apply_initial_settings(const StartOptions& options);
  async::Task<void> reapply_stored_settings(const RestoreInfo& info);
  async::Task<void> publish_interrupt_handle();
  async::Task<void> command_loop();
  // The next command; nullopt once the queue has closed, the session has
  // ended, the daemon stops or the agent's connection has closed (what is
  // queued is then the task's to answer or hand back).
  async::Task<std::optional<SessionCommand>> next_command();
  async::Task<void> prompt_turn(command::Prompt prompt);
  async::Task<void> set_mode(const command::SetMode& command);
  async::Task<void> set_config_option(const command::SetConfigOption& command);
  // True when the session was suspended and the driver must end.
  async::Task<bool> idle_suspend();

  // A request and its answer. The session's end abandons the wait: it
  // throws SessionEnded, which ends the driver with the command in hand.
  async::Task<std::expected<json::Json, acp::RpcError>> request(std::string_view method, json::Json params);
  async::Task<std::expected<json::Json, acp::RpcError>> answer(acp::SentRequest& sent);
  // Sends set_config_option and stores the returned options; false on failure.
  async::Task<bool> set_config_value(const std::string& config_id, const std::string& value);
  async::Task<ClientConnection> reply_target();
  async::Task<void> flush_chunk();
  async::Task<void> persist();
  // Marks the session as left by its agent, then writes its record.
  async::Task<void> persist_agent_gone();
  bool shutting_down() const { return in_.agent_groups && in_.agent_groups->shutting_down(); }
  // Sends the prompt request, and the cancel of an interrupt that came
  // before it could; the error when it cannot go (the agent's connection
  // has closed).
  async::Task<std::expected<acp::SentRequest, acp::RpcError>> send_prompt(json::Json params);
  // The agent's answer to the prompt, with the record written periodically
  // meanwhile. When the session ends the agent is told to stop the turn;
  // after a delete its answer is not awaited, after a cancel it is awaited
  // for the agent's graceful stop time at most (nullopt: not answered).
  async::Task<std::optional<std::expected<json::Json, acp::RpcError>>> prompt_answer(acp::SentRequest& sent);
  // The prompt's failure says that the agent never took it up: its
  // connection closed and it wrote nothing after the prompt went (`heard`
  // lines before), not even an answer; any text an agent answers with is a
  // line. Such a prompt is handed back, once, to bring the session back.
  bool never_reached(const std::expected<json::Json, acp::RpcError>& answered, std::uint64_t heard) const;
  // Asks the agent to stop its running turn.
  void cancel_turn();
  // The session has ended, or the daemon stops: no prompt goes to the agent
  // any more.
  bool no_more_prompts() const { return ended() || shutting_down(); }
  bool ended() const { return in_.end && in_.end->ended(); }
  bool silenced() const { return in_.end && in_.end->silent(); }
  // Lets the agent's updates through from now on; logs what was held back.
  void open_gate();

  DriverInputs in_;
  bool restoring_ = false;
  std::string acp_session_id_;
  std::string restore_mode_ = "fallback_context";
  std::optional<std::string> restore_error_;
  bool idle_suspend_flag_ = false;
  bool agent_left_ = false;
  bool agent_loss_reported_ = false;
  bool opened_ = false;
  std::optional<ClientConnection> open_failure_told_;
  std::optional<SessionCommand> in_hand_;
};

// Ends the turn's wait: returns (started_at, finished_at, duration_ms).
struct TurnTiming {
  std::int64_t started_at = 0;
  std::int64_t finished_at = 0;
  std::int64_t duration_ms = 0;
};
async::Task<TurnTiming> finish_turn_timing(Locked<TurnState>& turn_state);

}  // namespace qv::session
