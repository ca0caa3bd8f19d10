#include "session/driver.h"

#include <chrono>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include "acp/protocol.h"
#include "async/blocking.h"
#include "async/sleep.h"
#include "core/log.h"
#include "session/agent_task.h"
#include "session/error_text.h"
#include "bridge/prompt_attachments.h"
#include "bridge/session_client.h"
#include "session/log_target.h"
#include "session/prompt_content.h"
#include "session/session_commands.h"
#include "session/session_setup.h"
#include "session/tunables.h"
#include "tracking/file_change.h"

namespace qv::session {
namespace {

using json::Json;

constexpr std::string_view kIdleEndedUnsaved = "Session ended after being idle; it was not saved and cannot be resumed";

// The modes and configuration options of a session/new, resume or load answer.
struct ResponseSurface {
  std::optional<acp::SessionModeState> modes;
  std::optional<std::vector<acp::SessionConfigOption>> options;
};

ResponseSurface response_surface(const Json& result) {
  ResponseSurface out;
  if (!result.is_object()) return out;
  if (auto m = result.find("modes"); m != result.end() && m->is_object()) {
    if (auto state = acp::read_session_mode_state(*m)) out.modes = std::move(*state);
  }
  if (auto o = result.find("configOptions"); o != result.end() && o->is_array()) {
    out.options = acp::read_config_options(*o);
  }
  return out;
}

Json session_params(const std::string& session_id, const std::string& cwd) {
  return Json{{"sessionId", session_id}, {"cwd", cwd}, {"mcpServers", Json::array()}};
}

Json to_array(const std::vector<Json>& list) {
  Json a = Json::array();
  for (const auto& v : list) a.push_back(v);
  return a;
}

// Thrown where the session's end abandons a wait on the agent; it ends the
// driver, leaving the command in hand to the session task.
struct SessionEnded {};

}  // namespace

async::Task<TurnTiming> finish_turn_timing(Locked<TurnState>& turn_state) {
  std::int64_t now = now_ms();
  auto guard = co_await turn_state.mutex.lock();
  TurnState& t = turn_state.value;
  std::int64_t started = t.waiting_started_at.value_or(now);
  std::int64_t duration = now - started > 0 ? now - started : 0;
  t.waiting = false;
  t.waiting_started_at.reset();
  t.last_turn_started_at = started;
  t.last_turn_finished_at = now;
  t.last_turn_duration_ms = duration;
  t.prompt_sent = false;
  t.interrupt_pending = false;
  co_return TurnTiming{started, now, duration};
}

SessionDriver::SessionDriver(DriverInputs inputs)
    : in_(std::move(inputs)), restoring_(is_restore(in_.start)) {}

async::Task<std::expected<Json, acp::RpcError>> SessionDriver::request(std::string_view method, Json params) {
  // Nothing reaches the agent after the session's end, whatever the driver
  // awaited since it last looked.
  if (ended()) throw SessionEnded{};
  auto sent = in_.connection->send_request(std::string(method), std::move(params));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return co_await answer(*sent);
}

async::Task<std::expected<Json, acp::RpcError>> SessionDriver::answer(acp::SentRequest& sent) {
  using namespace asio::experimental::awaitable_operators;
  if (!in_.end) co_return co_await sent.reply();
  auto outcome = co_await (sent.reply() || in_.end->wait());
  if (outcome.index() == 1) throw SessionEnded{};
  co_return std::move(std::get<0>(outcome));
}

void SessionDriver::cancel_turn() {
  in_.connection->notify(std::string(acp::kSessionCancel), Json{{"sessionId", acp_session_id_}});
}

async::Task<ClientConnection> SessionDriver::reply_target() {
  auto guard = co_await in_.reply_target->mutex.lock();
  co_return in_.reply_target->value.connection;
}

async::Task<void> SessionDriver::flush_chunk() {
  auto guard = co_await in_.pending_chunk->mutex.lock();
  flush_pending_chunk(in_.pending_chunk->value, *in_.outbound);
}

async::Task<void> SessionDriver::persist() { co_await in_.record->persist(*in_.records); }

async::Task<void> SessionDriver::persist_agent_gone() {
  {
    auto guard = co_await in_.state.turn_state->mutex.lock();
    in_.state.turn_state->value.agent_gone = true;
  }
  co_await persist();
}

async::Task<std::expected<acp::SentRequest, acp::RpcError>> SessionDriver::send_prompt(Json params) {
  std::expected<acp::SentRequest, acp::RpcError> sent = std::unexpected(acp::connection_closed_error());
  bool interrupted = false;
  {
    // Under the turn's lock, which an interrupt holds while it decides
    // between cancelling the turn now and leaving that to this send.
    auto guard = co_await in_.state.turn_state->mutex.lock();
    sent = in_.connection->send_request(std::string(acp::kSessionPrompt), std::move(params));
    if (!sent) co_return sent;
    TurnState& turn = in_.state.turn_state->value;
    turn.prompt_sent = true;
    interrupted = std::exchange(turn.interrupt_pending, false);
  }
  if (interrupted) cancel_turn();
  co_return sent;
}

async::Task<std::optional<std::expected<Json, acp::RpcError>>> SessionDriver::prompt_answer(acp::SentRequest& sent) {
  using namespace asio::experimental::awaitable_operators;
  // Stopped when the turn ends, however it ends.
  TurnPersister ticker(in_.runtime, in_.record, in_.records, std::chrono::milliseconds(turn_persist_ms()));
  auto outcome = co_await (sent.reply() || in_.end->wait());
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  // Told after the prompt on the wire, the agent cannot miss it.
  cancel_turn();
  // A delete cuts the turn short. After a cancel the agent has its graceful
  // stop time to end the turn; past it, it is stopped as at the daemon's
  // stop, the turn left open in the history.
  if (silenced()) co_return std::nullopt;
  // A delete, or a start over the session's id, during that time ends it as
  // it would have ended the turn before the cancel.
  auto late = co_await (sent.reply() || in_.end->silenced() ||
                        async::sleep_for(std::chrono::milliseconds(acp_graceful_ms())));
  if (late.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(late));
}

bool SessionDriver::never_reached(const std::expected<Json, acp::RpcError>& answered, std::uint64_t heard) const {
  if (answered || !in_.connection->is_closed() || in_.connection->lines_received() != heard) return false;
  return acp::is_not_delivered(answered.error()) || acp::is_connection_closed(answered.error());
}

void SessionDriver::open_gate() {
  if (!in_.opening_gate) return;
  in_.opening_gate->opening.store(false);
  const std::uint64_t dropped = in_.opening_gate->dropped.load();
  if (dropped > 0) {
    core::log::debug(kTarget, "session updates dropped while opening",
                     {{"session_id", in_.session_id}, {"dropped", dropped}});
  }
}

async::Task<void> SessionDriver::run() {
  try {
    const bool open = co_await open_session();
    open_gate();
    opened_ = open;
    if (open) co_await command_loop();
    if (agent_left_ && !ended()) {
      // The record goes first, so the next prompt brings the session back
      // with all it has sent, instead of reaching a driver without an agent.
      // A command queued meanwhile is handed back once the driver has ended.
      co_await persist_agent_gone();
      agent_left_ = co_await remove_launch_entry(in_.live_sessions, in_.session_id, in_.launch_seq);
    }
  } catch (const SessionEnded&) {
    // Ended under a wait on the agent: what the driver had in hand is the
    // session task's to answer.
  } catch (const boost::system::system_error& e) {
    // Abandoned because the connection failed; the session task reports that.
    if (e.code() != asio::error::operation_aborted) {
      core::log::error(kTarget, "session driver failed", {{"session_id", in_.session_id}, {"error", e.what()}});
    }
  } catch (const std::exception& e) {
    core::log::error(kTarget, "session driver failed", {{"session_id", in_.session_id}, {"error", e.what()}});
  }
}

// Reopens the stored agent session with one native method; a failure is
// noted in the restore error and the next way is tried.
async::Task<bool> SessionDriver::native_restore(std::string_view method, const std::string& stored,
                                                 std::string_view mode, std::string_view label) {
  auto reply = co_await request(method, session_params(stored, in_.cwd));
  if (!reply) {
    append_restore_error(restore_error_, std::string(label) + " failed: " + rpc_error_text(reply.error()));
    co_return false;
  }
  ResponseSurface s = response_surface(*reply);
  co_await apply_session_setup(*in_.state.agent_surface, std::move(s.modes), std::move(s.options));
  acp_session_id_ = stored;
  restore_mode_ = std::string(mode);
  co_return true;
}

async::Task<bool> SessionDriver::open_session() {
  Json init_params = acp::initialize_request_json(acp::kProtocolVersion);
  auto init = co_await request(acp::kInitialize, std::move(init_params));
  if (!init) {
    // A daemon that stops has nothing to report.
    if (shutting_down()) co_return false;
    ClientConnection target = co_await reply_target();
    send_resurrect_failed(restoring_, in_.session_id, *in_.outbound, target,
                          "initialize failed: " + rpc_error_text(init.error()));
    open_failure_told_ = std::move(target);
    co_return false;
  }
  acp::InitializeResponse caps;
  if (auto read = acp::read_initialize_response(*init)) caps = *read;

  bool open = false;
  const RestoreInfo* restore = std::get_if<RestoreInfo>(&in_.start);
  if (restore && restore->acp_session_id) {
    const std::string& stored = *restore->acp_session_id;
    if (caps.resume) open = co_await native_restore("session/resume", stored, "native_resume", "resumeSession");
    if (!open && caps.load_session) open = co_await native_restore("session/load", stored, "native_load", "loadSession");
  }
  if (!open) {
    Json params = acp::new_session_request_json(in_.cwd);
    auto created = co_await request(acp::kSessionNew, std::move(params));
    std::optional<acp::NewSessionResponse> response;
    if (created) {
      auto read = acp::read_new_session_response(*created);
      if (read) {
        response = std::move(*read);
      } else {
        created = std::unexpected(acp::RpcError::internal(Json(read.error())));
      }
    }
    if (!response) {
      if (shutting_down()) co_return false;
      ClientConnection target = co_await reply_target();
      send_resurrect_failed(restoring_, in_.session_id, *in_.outbound, target,
                            "new session failed: " + rpc_error_text(created.error()));
      open_failure_told_ = std::move(target);
      co_return false;
    }
    co_await apply_session_setup(*in_.state.agent_surface, std::move(response->modes),
                                 std::move(response->config_options));
    acp_session_id_ = response->session_id;
    if (restore) co_await reapply_stored_settings(*restore);
  }
  if (const StartOptions* start = std::get_if<StartOptions>(&in_.start)) co_await apply_initial_settings(*start);

  co_await in_.record->set_acp_session_id(acp_session_id_);
  co_await publish_interrupt_handle();
  // Ended while it opened: nothing of it reaches a client but the answer the
  // session task gives, and the prompt that woke it never reaches the agent.
  if (ended()) co_return false;
  {
    // Open, before its clients hear of it: from now on a command handed to
    // the driver is taken as soon as the driver is free.
    auto guard = co_await in_.state.turn_state->mutex.lock();
    in_.state.turn_state->value.opened = true;
  }

  // Through the session's output, as its events go: a client attaching
  // meanwhile gets its state first.
  bridge::HistoryLog& output = *in_.state.history_log;
  if (restoring_) {
    Json message{{"t", "session_resurrected"}, {"session_id", in_.session_id}, {"mode", restore_mode_}};
    if (restore_error_) message["restore_error"] = *restore_error_;
    co_await output.send(std::move(message), *in_.outbound);
  } else {
    Json message{{"t", "session_started"}, {"session_id", in_.session_id}};
    co_await output.send(std::move(message), *in_.outbound);
  }

  std::optional<Json> surface;
  {
    auto surface_guard = co_await in_.state.agent_surface->mutex.lock();
    const acp::AgentSurface& s = in_.state.agent_surface->value;
    if (!s.config_options.empty() || !s.available_modes.empty()) {
      surface = Json{{"t", "session_config_update"},
                     {"session_id", in_.session_id},
                     {"config_options", to_array(s.config_options)},
                     {"available_modes", to_array(s.available_modes)},
                     {"current_mode_id", s.current_mode_id ? Json(*s.current_mode_id) : Json(nullptr)},
                     {"current_mode", s.current_mode ? Json(*s.current_mode) : Json(nullptr)}};
    }
  }
  // Sent once the surface's lock is let go: an attach holds the output
  // while it reads the surface.
  if (surface) co_await output.send(std::move(*surface), *in_.outbound);
  co_return true;
}

async::Task<bool> SessionDriver::set_config_value(const std::string& config_id, const std::string& value) {
  Json params{{"sessionId", acp_session_id_}, {"configId", config_id}, {"value", value}};
  auto result = co_await request("session/set_config_option", std::move(params));
  if (!result) co_return false;
  ResponseSurface s = response_surface(*result);
  std::vector<acp::SessionConfigOption> options = s.options ? std::move(*s.options) : std::vector<acp::SessionConfigOption>{};
  auto guard = co_await in_.state.agent_surface->mutex.lock();
  acp::set_config_options(in_.state.agent_surface->value, options);
  co_return true;
}

async::Task<void> SessionDriver::reapply_stored_settings(const RestoreInfo& info) {
  if (info.current_mode_id) {
    Json params{{"sessionId", acp_session_id_}, {"modeId", *info.current_mode_id}};
    if (co_await request("session/set_mode", std::move(params))) {
      auto guard = co_await in_.state.agent_surface->mutex.lock();
      acp::set_current_mode(in_.state.agent_surface->value, *info.current_mode_id);
    }
  }
  for (const auto& [id, value] : info.config_values) co_await set_config_value(id, value);
}

async::Task<void> SessionDriver::apply_initial_settings(const StartOptions& options) {
  std::optional<std::string> model_id;
  {
    auto guard = co_await in_.state.agent_surface->mutex.lock();
    model_id = find_option_id(in_.state.agent_surface->value.config_options, is_model_config_option);
  }
  if (model_id && options.initial_model) co_await set_config_value(*model_id, *options.initial_model);
  for (const auto& [id, value] : options.initial_config_values) {
    if (model_id && id == *model_id) continue;
    co_await set_config_value(id, value);
  }
  if (!options.initial_mode_id) co_return;
  std::optional<std::string> mode_option;
  {
    auto guard = co_await in_.state.agent_surface->mutex.lock();
    mode_option = find_option_id(in_.state.agent_surface->value.config_options, is_mode_config_option);
  }
  if (mode_option) {
    co_await set_config_value(*mode_option, *options.initial_mode_id);
    co_return;
  }
  Json params{{"sessionId", acp_session_id_}, {"modeId", *options.initial_mode_id}};
  if (co_await request("session/set_mode", std::move(params))) {
    auto guard = co_await in_.state.agent_surface->mutex.lock();
    acp::set_current_mode(in_.state.agent_surface->value, *options.initial_mode_id);
  }
}

async::Task<void> SessionDriver::publish_interrupt_handle() {
  auto map = in_.live_sessions.lock();
  if (!map) co_return;
  SharedLocked<std::optional<InterruptHandle>> slot;
  {
    auto guard = co_await map->mutex.lock();
    auto it = map->sessions.find(in_.session_id);
    // A newer launch of the same id keeps its own handle.
    if (it != map->sessions.end() && it->second.launch_seq == in_.launch_seq) slot = it->second.agent_connection;
  }
  if (!slot) co_return;
  auto guard = co_await slot->mutex.lock();
  slot->value = InterruptHandle{in_.connection, acp_session_id_};
}

async::Task<std::optional<SessionCommand>> SessionDriver::next_command() {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // What is still queued then is answered by the session task: nothing
    // reaches the agent after the session's end or the daemon's stop.
    if (ended() || shutting_down()) co_return std::nullopt;
    // Looked at before the queue: a command taken now would only fail. The
    // task hands what is queued back to the prompt gate, which brings the
    // session back for a prompt.
    if (in_.connection->is_closed()) {
      agent_left_ = true;
      co_return std::nullopt;
    }
    auto queued = in_.command_rx.try_recv();
    if (queued) co_return std::move(*queued);
    if (queued.error() == async::TryRecvError::closed) co_return std::nullopt;
    // None of the waits takes anything, so those that lose lose nothing.
    co_await (in_.command_rx.ready() || in_.connection->closed() || in_.end->wait());
  }
}

async::Task<void> SessionDriver::command_loop() {
  for (;;) {
    std::optional<SessionCommand> next = co_await next_command();
    if (!next) break;
    // Taken: no longer held for later.
    std::visit([](auto& taken) {
      if constexpr (requires { taken.held; }) taken.held.release();
    }, *next);
    if (auto* p = std::get_if<command::Prompt>(&*next)) {
      // Left in hand when it cannot be carried out.
      co_await prompt_turn(std::move(*p));
      // Its agent left before the prompt could go: the prompt is handed back.
      if (agent_left_) break;
    } else if (std::holds_alternative<command::IdleSuspend>(*next)) {
      if (co_await idle_suspend()) co_return;  // the idle branch flushed already
    } else {
      // In hand while the agent has it: the session's end leaves it there.
      in_hand_ = std::move(next);
      if (auto* m = std::get_if<command::SetMode>(&*in_hand_)) co_await set_mode(*m);
      if (auto* c = std::get_if<command::SetConfigOption>(&*in_hand_)) co_await set_config_option(*c);
      in_hand_.reset();
      auto guard = co_await in_.state.turn_state->mutex.lock();
      std::size_t& commands = in_.state.turn_state->value.commands;
      if (commands > 0) --commands;
    }
  }
  // After a delete the text still held back is dropped (it is in the history).
  if (!silenced()) co_await flush_chunk();
}

async::Task<void> SessionDriver::prompt_turn(command::Prompt prompt) {
  // The prompt's connection became the reply target as the prompt was
  // queued; a connection that attached since stays the target.
  std::shared_ptr<tracking::ChangeTracker> tracker;
  SharedLocked<std::vector<tracking::FileChange>> last_changes;
  if (auto map = in_.live_sessions.lock()) {
    auto guard = co_await map->mutex.lock();
    auto it = map->sessions.find(in_.session_id);
    if (it != map->sessions.end()) {
      tracker = it->second.change_tracker;
      last_changes = it->second.turn_changes;
    }
  }

  if (no_more_prompts()) {
    in_hand_ = std::move(prompt);
    co_return;
  }
  // A prompt handed back by an earlier launch has its "user_message" in the history already.
  if (!prompt.recorded) {
    Json user_message{{"t", "user_message"}, {"session_id", in_.session_id}, {"text", prompt.text}};
    std::vector<Json> descriptors = bridge::describe_prompt_attachments(prompt.attachments, prompt.images);
    if (!descriptors.empty()) user_message["attachments"] = to_array(descriptors);
    co_await bridge::record_and_send_event(std::move(user_message), *in_.outbound, *in_.state.history_log,
                                           *in_.state.last_activity_ms, prompt.from.connection);
    prompt.recorded = true;
  }
  co_await persist();

  if (tracker && tracker->git_enabled()) {
    auto snapshot = tracker->snapshot_dirty_files(async::Share::daemon());
    co_await std::move(snapshot);
  }

  if (no_more_prompts()) {
    in_hand_ = std::move(prompt);
    co_return;
  }
  Json blocks = to_array(prompt_attachment_blocks(prompt.text, prompt.attachments, prompt.images));
  Json params{{"sessionId", acp_session_id_}, {"prompt", std::move(blocks)}};
  // What the agent had said before it could see the prompt.
  const std::uint64_t heard = in_.connection->lines_received();
  std::expected<acp::SentRequest, acp::RpcError> sent = co_await send_prompt(std::move(params));
  std::optional<std::expected<Json, acp::RpcError>> answered;
  if (sent) {
    answered = co_await prompt_answer(*sent);
    if (in_.prompt_answered) co_await in_.prompt_answered(in_.session_id);
  } else {
    answered = std::unexpected(std::move(sent.error()));
  }
  if (!prompt.handed_back && (!sent || (answered && never_reached(*answered, heard)))) {
    // The agent left without taking the prompt up: the prompt goes back
    // through the prompt gate, which brings the session back, and its turn
    // goes on from the recorded "user_message". Once only: an agent that
    // leaves on every prompt it reads, before a word, would bring the
    // session back for good; the second time the prompt has failed.
    agent_left_ = true;
    in_hand_ = std::move(prompt);
    co_return;
  }
  // The session's end cut the turn short (a delete, also one after the
  // agent answered): nothing more of it is told or recorded, and the session
  // task answers the prompt.
  if (!answered || silenced()) {
    in_hand_ = std::move(prompt);
    co_return;
  }
  std::expected<Json, acp::RpcError> response = std::move(*answered);

  if (!response) {
    co_await flush_chunk();
    // The daemon is stopping and has ended the agent: the turn stays open,
    // stored as it stands, as after a crash; nothing failed.
    if (shutting_down()) {
      co_await persist();
      co_return;
    }
    // The turn stays open in the history; what it brought is kept.
    const bool agent_gone = in_.connection->is_closed();
    if (agent_gone) {
      co_await persist_agent_gone();
    } else {
      co_await persist();
    }
    co_await finish_turn_timing(*in_.state.turn_state);
    ClientConnection target = co_await reply_target();
    std::string failed = "prompt failed: " + rpc_error_text(response.error());
    if (!agent_gone) {
      send_error_message(*in_.outbound, target, in_.session_id, std::move(failed));
      co_return;
    }
    // A turn ended by the agent's exit: the session leaves the live ones as
    // its client hears of it, so the next prompt brings it back.
    agent_loss_reported_ = co_await tell_launch_end(in_.live_sessions, in_.session_id, in_.launch_seq, true, [&] {
      send_error_message(*in_.outbound, target, in_.session_id, std::move(failed));
    });
    co_return;
  }

  std::uint64_t chunks_in = 0;
  std::uint64_t frames_out = 0;
  {
    auto guard = co_await in_.pending_chunk->mutex.lock();
    flush_pending_chunk(in_.pending_chunk->value, *in_.outbound);
    chunks_in = in_.pending_chunk->value.chunks_in;
    frames_out = in_.pending_chunk->value.frames_out;
  }
  core::log::debug(kTarget, "chunk stream coalesced (cumulative)",
                   {{"session_id", in_.session_id}, {"chunks_in", chunks_in}, {"frames_out", frames_out}});

  // The turn's end goes to the reply target as it is when each message is
  // recorded: a client that attaches while the changes are collected finds
  // them in the history it is sent, or receives them.
  if (tracker) {
    std::vector<tracking::FileChange> changes;
    if (tracker->git_enabled()) {
      auto collect = tracker->collect_turn_changes(async::Share::daemon());
      changes = co_await std::move(collect);
    }
    if (silenced()) {
      in_hand_ = std::move(prompt);
      co_return;
    }
    for (Json& diff : tracking::diff_events(in_.session_id, changes)) {
      co_await bridge::record_and_send_event(std::move(diff), *in_.outbound, *in_.state.history_log,
                                             *in_.state.last_activity_ms);
    }
    auto guard = co_await last_changes->mutex.lock();
    last_changes->value = std::move(changes);
  }

  if (silenced()) {
    in_hand_ = std::move(prompt);
    co_return;
  }
  TurnTiming timing = co_await finish_turn_timing(*in_.state.turn_state);
  Json done{{"t", "turn_done"},
            {"session_id", in_.session_id},
            {"started_at", timing.started_at},
            {"finished_at", timing.finished_at},
            {"duration_ms", timing.duration_ms}};
  co_await bridge::record_and_send_event(std::move(done), *in_.outbound, *in_.state.history_log,
                                         *in_.state.last_activity_ms);
  co_await persist();
}

async::Task<void> SessionDriver::set_mode(const command::SetMode& command) {
  Json params{{"sessionId", acp_session_id_}, {"modeId", command.mode_id}};
  auto result = co_await request("session/set_mode", std::move(params));
  if (!result) {
    send_error_message(*in_.outbound, command.from.connection, in_.session_id,
                       "set_mode failed: " + rpc_error_text(result.error()));
    co_return;
  }
  std::optional<std::string> name;
  {
    auto guard = co_await in_.state.agent_surface->mutex.lock();
    acp::set_current_mode(in_.state.agent_surface->value, command.mode_id);
    name = in_.state.agent_surface->value.current_mode;
  }
  Json message{{"t", "session_mode_update"},
               {"session_id", in_.session_id},
               {"mode", name ? *name : command.mode_id},
               {"mode_id", command.mode_id}};
  send_daemon_message(*in_.outbound, command.from.connection, std::move(message));
  co_await persist();
}

async::Task<void> SessionDriver::set_config_option(const command::SetConfigOption& command) {
  Json params{{"sessionId", acp_session_id_}, {"configId", command.config_id}, {"value", command.value}};
  auto result = co_await request("session/set_config_option", std::move(params));
  if (!result) {
    send_error_message(*in_.outbound, command.from.connection, in_.session_id,
                       "set_config_option failed: " + rpc_error_text(result.error()));
    co_return;
  }
  ResponseSurface s = response_surface(*result);
  Json list = Json::array();
  {
    auto guard = co_await in_.state.agent_surface->mutex.lock();
    acp::set_config_options(in_.state.agent_surface->value,
                            s.options ? *s.options : std::vector<acp::SessionConfigOption>{});
    list = to_array(in_.state.agent_surface->value.config_options);
  }
  Json message{{"t", "session_config_update"}, {"session_id", in_.session_id}, {"config_options", std::move(list)}};
  send_daemon_message(*in_.outbound, command.from.connection, std::move(message));
  co_await persist();
}

async::Task<bool> SessionDriver::idle_suspend() {
  std::int64_t now = now_ms();
  bool idle = false;
  {
    auto guard = co_await in_.state.turn_state->mutex.lock();
    std::int64_t threshold = acp_idle_ms(in_.idle_suspend_ms);
    auto last = static_cast<std::int64_t>(in_.state.last_activity_ms->load());
    idle = threshold >= 1 && !in_.state.turn_state->value.waiting && now - last >= threshold;
    if (idle) in_.state.turn_state->value.idle_suspended = true;
  }
  if (!idle) co_return false;
  co_await persist();
  ClientConnection target = co_await reply_target();
  const bool saved = in_.state.persist->load();
  // A prompt may bring the session back as soon as it is suspended: the
  // suspension is told before that launch announces itself, or not at all.
  co_await tell_launch_end(in_.live_sessions, in_.session_id, in_.launch_seq, false, [&] {
    if (ended()) return;
    if (saved) {
      send_daemon_message(*in_.outbound, target,
                          Json{{"t", "session_suspended"}, {"session_id", in_.session_id}, {"reason", "idle"}});
    } else {
      // Nothing was saved, so no prompt can bring it back: it has ended.
      send_error_message(*in_.outbound, target, in_.session_id, std::string(kIdleEndedUnsaved));
    }
  });
  idle_suspend_flag_ = true;
  co_await flush_chunk();
  co_return true;
}

}  // namespace qv::session
