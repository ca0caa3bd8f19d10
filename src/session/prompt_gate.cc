#include <expected>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "core/log.h"
#include "outbound/content_block.h"
#include "session/launches.h"
#include "session/log_target.h"
#include "session/prompt_content.h"
#include "session/prompt_gate.h"
#include "session/session_commands.h"
#include "session/session_gate.h"
#include "session/session_line.h"
#include "session/session_record.h"
#include "session/session_setup.h"
#include "session/start_session.h"

namespace qv::session {
namespace {

constexpr std::uint64_t kMaxPromptBytes = 10485760;

// The stored member when it has the wanted type.
const json::Json* stored(const json::Json& session, const char* key, json::Json::value_t type) {
  if (!session.is_object()) return nullptr;
  auto it = session.find(key);
  if (it == session.end()) return nullptr;
  if (it->type() == type) return &*it;
  if (type == json::Json::value_t::number_integer && it->is_number_unsigned()) return &*it;
  return nullptr;
}

std::string stored_text(const json::Json& session, const char* key) {
  const json::Json* v = stored(session, key, json::Json::value_t::string);
  return v ? v->get<std::string>() : std::string();
}

// What a stored session is brought back with, or why it cannot be.
struct Resurrection {
  ResolvedAgentCommand command;
  std::string agent_id;
  std::string cwd;
  std::int64_t created_at = 0;
  RestoreInfo restore;
};
struct Refusal {
  std::string text;
  bool resurrect_failed = false;  // told as "session_resurrect_failed", else as an error
};

// Why a stored session (its description) cannot take prompts, if it cannot.
std::optional<std::string> stored_refusal(const std::optional<json::Json>& session) {
  if (!session) return std::string(kSessionNotFound);
  std::string status = stored_text(*session, "status");
  if (status == "ended" || status == "failed") return "session is " + status + " and cannot receive prompts";
  return std::nullopt;
}

std::expected<Resurrection, Refusal> plan_resurrection(const SessionManager& manager,
                                                       const std::optional<records::SessionRecord>& record) {
  std::optional<json::Json> described;
  if (record) described = record->session;
  if (auto refusal = stored_refusal(described)) return std::unexpected(Refusal{std::move(*refusal)});
  const json::Json& session = record->session;
  Resurrection plan;
  plan.agent_id = stored_text(session, "agent_id");
  auto cwd = resolve_session_cwd(stored_text(session, "cwd"));
  if (!cwd) return std::unexpected(Refusal{cwd.error(), true});
  plan.cwd = std::move(*cwd);
  plan.created_at = now_ms();
  if (const json::Json* c = stored(session, "created_at", json::Json::value_t::number_integer)) {
    if (c->is_number_integer() && !(c->is_number_unsigned() && c->get<std::uint64_t>() > INT64_MAX)) {
      plan.created_at = c->get<std::int64_t>();
    }
  }
  auto command = resolve_agent_command(manager, plan.agent_id, std::nullopt);
  if (!command) return std::unexpected(Refusal{"agent " + plan.agent_id + " is no longer available", true});
  plan.command = std::move(*command);
  if (const json::Json* options = stored(session, "config_options", json::Json::value_t::array)) {
    plan.restore.config_values = config_option_current_values(*options);
  }
  plan.restore.acp_session_id = record->acp_session_id;
  if (const json::Json* mode = stored(session, "current_mode_id", json::Json::value_t::string)) {
    plan.restore.current_mode_id = mode->get<std::string>();
  }
  return plan;
}

}  // namespace

async::Task<PromptFinding> find_for_prompt(LiveSessionMap& map, const records::SessionRecordStore& records,
                                           const std::string& session_id) {
  if (auto live = map.sessions.find(session_id); live != map.sessions.end()) {
    auto turn = co_await live->second.turn_state->mutex.lock();
    if (!live->second.turn_state->value.idle_suspended) co_return PromptFinding{.running = live->second.turn_state};
  }
  if (map.launches.contains(session_id)) co_return PromptFinding{};
  // Deleted as the prompt came: what comes second sees what came first.
  if (map.deletions.contains(session_id)) co_return PromptFinding{.refusal = std::string(kSessionNotFound)};
  // Neither live nor stored, or stored as one that takes no prompts:
  // answered at once from the description the store keeps.
  if (auto refusal = stored_refusal(records.get_session_description(session_id))) {
    co_return PromptFinding{.refusal = std::move(refusal)};
  }
  co_return PromptFinding{.bring_back = true};
}

async::Task<void> bring_back(SessionManager& manager, const std::string& session_id, command::Prompt prompt,
                             std::shared_ptr<SessionLaunch> launch) {
  const outbound::Sender from = prompt.from;
  const ClientConnection& client = from.connection;
  std::optional<records::SessionRecord> record = co_await manager.records->read_session_record(session_id);
  std::expected<Resurrection, Refusal> plan = std::unexpected(Refusal{std::string(kNoLongerRunning)});
  if (!launch->end->ended()) plan = plan_resurrection(manager, record);
  if (!plan) {
    co_await release_launch(manager.live_sessions, session_id, launch);
    Outbound& out = *manager.outbound;
    if (plan.error().resurrect_failed) {
      send_resurrect_failed(true, session_id, out, client, std::move(plan.error().text));
    } else {
      send_error_message(out, client, session_id, std::move(plan.error().text));
    }
    co_return;
  }
  {
    // An attacher may hold the launch's output meanwhile, never its history.
    auto guard = co_await launch->history->mutex.lock();
    launch->history->events = std::move(record->events);
  }
  SessionLaunchOptions options(std::move(plan->restore));
  co_await launch_agent_session(session_id, std::move(plan->command), std::move(plan->agent_id), std::move(plan->cwd),
                                std::move(options), manager, from, plan->created_at, now_ms(), std::move(launch),
                                std::move(prompt));
}

async::Task<std::optional<command::Prompt>> carry_out_prompt(SessionManager& manager, const std::string& session_id,
                                                             command::Prompt prompt, PromptFinding found,
                                                             bridge::ReplyTarget target) {
  Outbound& out = *manager.outbound;
  const ClientConnection client = prompt.from.connection;
  if (found.refusal) {
    send_error_message(out, client, session_id, std::move(*found.refusal));
    co_return std::nullopt;
  }
  SharedLocked<TurnState>& turn_state = found.running;
  {
    auto guard = co_await turn_state->mutex.lock();
    if (turn_state->value.waiting) {
      guard.unlock();
      send_error_message(out, client, session_id, std::string(kAlreadyWaiting));
      co_return std::nullopt;
    }
    turn_state->value.waiting = true;
    turn_state->value.waiting_started_at = now_ms();
  }
  if (manager.test_hooks.prompt_admitted) co_await manager.test_hooks.prompt_admitted(session_id);
  SessionCommand command(std::move(prompt));
  const std::expected<Delivery, std::string> delivery =
      co_await deliver_session_command(manager, target, session_id, command, turn_state.get());
  if (delivery == Delivery::queued) co_return std::nullopt;
  {
    auto guard = co_await turn_state->mutex.lock();
    turn_state->value.waiting = false;
    turn_state->value.waiting_started_at.reset();
    turn_state->value.interrupt_pending = false;
  }
  // Not taken by the queue: still ours to send again.
  if (delivery == Delivery::unknown) co_return std::move(std::get<command::Prompt>(command));
  send_error_message(out, client, session_id, delivery ? std::string(kNoLongerRunning) : delivery.error());
  co_return std::nullopt;
}

async::Task<void> prompt_session(SessionManager& manager, outbound::Sender from, std::string session_id,
                                 std::string text, std::vector<std::string> images,
                                 std::vector<protocol::PromptAttachment> attachments) {
  Outbound& out = *manager.outbound;
  const ClientConnection& client = from.connection;
  std::size_t items = images.size() + attachments.size();
  if (items > 5) {
    send_error_message(out, client, session_id, "Too many attachments: got " + std::to_string(items) + ", max 5");
    co_return;
  }
  std::uint64_t bytes = 0;
  for (const auto& a : attachments) bytes += outbound::estimate_base64_decoded_size(a.data);
  for (const auto& i : images) bytes += outbound::estimate_base64_decoded_size(i);
  if (bytes > kMaxPromptBytes) {
    send_error_message(out, client, session_id,
                       "Attachments too large: " + std::to_string(bytes) + " bytes decoded, max 10 MiB");
    co_return;
  }
  Deferred prompt(command::Prompt{std::move(from), std::move(text), std::move(images), std::move(attachments)});
  co_await wait_turn(manager, std::move(session_id), std::move(prompt));
}

}  // namespace qv::session
