#include "outbound/content_block.h"
#include "session/prompt_content.h"
#include "session/session_commands.h"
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

// Starts a new launch from the stored record, which announces itself with
// "session_resurrecting" as it enters the live sessions; a launch that
// cannot begin is told as "session_resurrect_failed".
async::Task<void> resurrect(SessionManager& manager, const ClientConnection& client, const std::string& session_id,
                            const records::SessionRecord& record) {
  const json::Json& session = record.session;
  std::string agent_id = stored_text(session, "agent_id");
  auto cwd = resolve_session_cwd(stored_text(session, "cwd"));
  if (!cwd) {
    send_resurrect_failed(true, session_id, *manager.outbound, client, cwd.error());
    co_return;
  }
  std::int64_t created_at = now_ms();
  if (const json::Json* c = stored(session, "created_at", json::Json::value_t::number_integer)) {
    if (c->is_number_integer() && !(c->is_number_unsigned() && c->get<std::uint64_t>() > INT64_MAX)) {
      created_at = c->get<std::int64_t>();
    }
  }
  auto command = resolve_agent_command(manager, agent_id, std::nullopt);
  if (!command) {
    send_resurrect_failed(true, session_id, *manager.outbound, client,
                          "agent " + agent_id + " is no longer available");
    co_return;
  }
  RestoreInfo restore;
  if (const json::Json* options = stored(session, "config_options", json::Json::value_t::array)) {
    restore.config_values = config_option_current_values(*options);
  }
  restore.acp_session_id = record.acp_session_id;
  if (const json::Json* mode = stored(session, "current_mode_id", json::Json::value_t::string)) {
    restore.current_mode_id = mode->get<std::string>();
  }
  auto history = std::make_shared<bridge::HistoryLog>();
  history->events = record.events;
  SessionLaunchOptions launch(std::move(restore));
  std::int64_t now = now_ms();
  co_await launch_agent_session(session_id, std::move(*command), std::move(agent_id), std::move(*cwd),
                                std::move(launch), manager, client, std::move(history), created_at, now);
}

async::Task<SharedLocked<TurnState>> live_turn_state(SessionManager& manager, const std::string& session_id) {
  auto guard = co_await manager.live_sessions->mutex.lock();
  auto it = manager.live_sessions->sessions.find(session_id);
  if (it == manager.live_sessions->sessions.end()) co_return nullptr;
  co_return it->second.turn_state;
}

// Finds the session, bringing it back when it is not running, admits the
// prompt and queues it. A launch that leaves the live ones between the
// look-up and the queue (its agent left, and it stored the session first)
// costs one more look-up, which finds the session stored and brings it
// back; the client never hears of the departure's timing.
async::Task<void> admit_prompt(SessionManager& manager, std::string session_id, command::Prompt prompt) {
  Outbound& out = *manager.outbound;
  const ClientConnection client = prompt.client;
  for (int attempt = 1;; ++attempt) {
    SharedLocked<TurnState> turn_state = co_await live_turn_state(manager, session_id);
    bool running = false;
    if (turn_state) {
      auto guard = co_await turn_state->mutex.lock();
      running = !turn_state->value.idle_suspended;
    }
    if (!running) {
      auto record = co_await manager.records->read_session_record(session_id);
      if (!record) {
        send_error_message(out, client, session_id, "Session not found or no longer running");
        co_return;
      }
      std::string status = stored_text(record->session, "status");
      if (status == "ended" || status == "failed") {
        send_error_message(out, client, session_id, "session is " + status + " and cannot receive prompts");
        co_return;
      }
      co_await resurrect(manager, client, session_id, *record);
      turn_state = co_await live_turn_state(manager, session_id);
      if (!turn_state) co_return;
    }

    {
      auto guard = co_await turn_state->mutex.lock();
      if (turn_state->value.waiting) {
        guard.unlock();
        send_error_message(out, client, session_id, "Session is already waiting for an agent response");
        co_return;
      }
      turn_state->value.waiting = true;
      turn_state->value.waiting_started_at = now_ms();
    }
    if (manager.test_hooks.prompt_admitted) co_await manager.test_hooks.prompt_admitted(session_id);
    SessionCommand command(std::move(prompt));
    const Delivery delivery =
        co_await deliver_session_command(manager, client, session_id, command, turn_state.get());
    if (delivery == Delivery::queued) co_return;
    {
      auto guard = co_await turn_state->mutex.lock();
      turn_state->value.waiting = false;
      turn_state->value.waiting_started_at.reset();
      turn_state->value.interrupt_pending = false;
    }
    if (delivery == Delivery::unknown && attempt < 2) {
      // Not taken by the queue: still ours to send again.
      prompt = std::move(std::get<command::Prompt>(command));
      continue;
    }
    send_error_message(out, client, session_id,
                       delivery == Delivery::unknown ? std::string("unknown session") : std::string(kNoLongerRunning));
    co_return;
  }
}

}  // namespace

async::Task<void> prompt_session(SessionManager& manager, ClientConnection client, std::string session_id,
                                 std::string text, std::vector<std::string> images,
                                 std::vector<protocol::PromptAttachment> attachments) {
  Outbound& out = *manager.outbound;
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
  command::Prompt prompt{std::move(client), std::move(text), std::move(images), std::move(attachments)};
  co_await admit_prompt(manager, std::move(session_id), std::move(prompt));
}

async::Task<void> resubmit_prompt(SessionManager& manager, std::string session_id, command::Prompt prompt) {
  co_await admit_prompt(manager, std::move(session_id), std::move(prompt));
}

}  // namespace qv::session
