#include <expected>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "core/log.h"
#include "outbound/content_block.h"
#include "session/launches.h"
#include "session/log_target.h"
#include "session/prompt_content.h"
#include "session/history_delivery.h"
#include "session/session_commands.h"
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

std::expected<Resurrection, Refusal> plan_resurrection(const SessionManager& manager,
                                                       const std::optional<records::SessionRecord>& record) {
  if (!record) return std::unexpected(Refusal{std::string(kSessionNotFound)});
  const json::Json& session = record->session;
  std::string status = stored_text(session, "status");
  if (status == "ended" || status == "failed") {
    return std::unexpected(Refusal{"session is " + status + " and cannot receive prompts"});
  }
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

// Brings the session back from its record for the prompt, as `launch`, the
// launch the prompt registered for it; the launch enters with the prompt as
// its first command and announces itself with "session_resurrecting". A
// delete or cancel meanwhile ends that launch: the prompt is answered
// instead, and nothing of it runs. A launch that cannot begin is released
// and told why.
async::Task<void> bring_back(SessionManager& manager, const std::string& session_id, command::Prompt prompt,
                             std::shared_ptr<SessionLaunch> launch) {
  const ClientConnection client = prompt.client;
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
  auto history = std::make_shared<bridge::HistoryLog>();
  history->events = std::move(record->events);
  SessionLaunchOptions options(std::move(plan->restore));
  co_await launch_agent_session(session_id, std::move(plan->command), std::move(plan->agent_id), std::move(plan->cwd),
                                std::move(options), manager, client, std::move(history), plan->created_at, now_ms(),
                                std::move(launch), std::move(prompt));
}

// What a prompt finds of its session, under the live sessions' lock: its
// live launch running, the launch registered to bring it back, a refusal
// (its record is being deleted), or none of these: the launch before it is
// still coming back, or ending (suspended, its agent gone, ended by a
// client), and the prompt waits for it.
struct Found {
  SharedLocked<TurnState> running;
  std::shared_ptr<SessionLaunch> bring_back;
  std::optional<std::string> refusal;

  bool waits() const { return !running && !bring_back && !refusal; }
};

// With the lock held.
async::Task<Found> find_for_prompt(LiveSessionMap& map, const std::string& session_id) {
  if (auto live = map.sessions.find(session_id); live != map.sessions.end()) {
    auto turn = co_await live->second.turn_state->mutex.lock();
    if (!live->second.turn_state->value.idle_suspended) co_return Found{.running = live->second.turn_state};
  }
  if (map.launches.contains(session_id)) co_return Found{};
  // Deleted as the prompt came: what comes second sees what came first.
  if (map.deletions.contains(session_id)) co_return Found{.refusal = std::string(kSessionNotFound)};
  co_return Found{.bring_back = register_launch(map, session_id)};
}

// Carries out what the prompt found (other than a wait): the refusal, the
// session brought back with it, or the one-prompt-at-a-time rule and the
// queue of the running launch. The prompt back when that launch left the
// live ones between the look-up and the queue (its agent left, and it
// stored the session first): it is looked at again, and the client never
// hears of the departure's timing.
async::Task<std::optional<command::Prompt>> carry_out(SessionManager& manager, const std::string& session_id,
                                                      command::Prompt prompt, Found found) {
  Outbound& out = *manager.outbound;
  const ClientConnection client = prompt.client;
  if (found.refusal) {
    send_error_message(out, client, session_id, std::move(*found.refusal));
    co_return std::nullopt;
  }
  if (found.bring_back) {
    co_await bring_back(manager, session_id, std::move(prompt), std::move(found.bring_back));
    co_return std::nullopt;
  }
  SharedLocked<TurnState>& turn_state = found.running;
  {
    auto guard = co_await turn_state->mutex.lock();
    if (turn_state->value.waiting) {
      guard.unlock();
      send_error_message(out, client, session_id, "Session is already waiting for an agent response");
      co_return std::nullopt;
    }
    turn_state->value.waiting = true;
    turn_state->value.waiting_started_at = now_ms();
  }
  if (manager.test_hooks.prompt_admitted) co_await manager.test_hooks.prompt_admitted(session_id);
  SessionCommand command(std::move(prompt));
  const Delivery delivery = co_await deliver_session_command(manager, client, session_id, command, turn_state.get());
  if (delivery == Delivery::queued) co_return std::nullopt;
  {
    auto guard = co_await turn_state->mutex.lock();
    turn_state->value.waiting = false;
    turn_state->value.waiting_started_at.reset();
    turn_state->value.interrupt_pending = false;
  }
  // Not taken by the queue: still ours to send again.
  if (delivery == Delivery::unknown) co_return std::move(std::get<command::Prompt>(command));
  send_error_message(out, client, session_id, std::string(kNoLongerRunning));
  co_return std::nullopt;
}

constexpr std::string_view kPromptWaits = "prompt waits for the session's launch to come or go";

// Finds the session, admits the prompt and queues it, or brings the session
// back with it. A prompt that must wait (one launch of a session runs at a
// time), or that finds others of its session waiting, joins the session's
// line instead: the client's connection reads on meanwhile.
async::Task<void> admit_prompt(SessionManager& manager, std::string session_id, command::Prompt prompt) {
  LiveSessionMap& map = *manager.live_sessions;
  for (;;) {
    Found found;
    std::shared_ptr<SessionLine> made;
    {
      auto guard = co_await map.mutex.lock();
      const bool behind = map.lines.contains(session_id);
      if (!behind) found = co_await find_for_prompt(map, session_id);
      if (behind || found.waits()) {
        made = join_line(map, session_id, std::move(prompt));
        guard.unlock();
        core::log::debug(kTarget, kPromptWaits, {{"session_id", session_id}});
        const asio::any_io_executor here = co_await asio::this_coro::executor;
        if (made) start_line(manager, here, std::move(session_id), std::move(made));
        co_return;
      }
    }
    std::optional<command::Prompt> back = co_await carry_out(manager, session_id, std::move(prompt), std::move(found));
    if (!back) co_return;
    prompt = std::move(*back);
  }
}

// The line's runner proper: the head, once it may go on, then the next.
async::Task<void> take_line(SessionManager& manager, const std::string& session_id,
                            const std::shared_ptr<SessionLine>& line) {
  LiveSessionMap& map = *manager.live_sessions;
  for (;;) {
    std::optional<Deferred> head;
    Found found;
    std::optional<std::uint64_t> wait_from;
    {
      auto guard = co_await map.mutex.lock();
      if (line->cut) co_return;
      if (line->waiting.empty()) {
        if (auto it = map.lines.find(session_id); it != map.lines.end() && it->second == line) map.lines.erase(it);
        co_return;
      }
      Deferred& first = line->waiting.front();
      bool waits = false;
      if (std::holds_alternative<command::Prompt>(first)) {
        found = co_await find_for_prompt(map, session_id);
        waits = found.waits();
      } else {
        waits = coming_back(map, session_id);
      }
      if (waits) {
        wait_from = line->changed.generation();
      } else {
        head.emplace(std::move(first));
        line->waiting.pop_front();
      }
    }
    if (wait_from) {
      co_await line->changed.notified_since(*wait_from);
      continue;
    }
    if (auto* attach = std::get_if<DeferredAttach>(&*head)) {
      co_await attach_to_session(manager, std::move(attach->client), session_id, attach->supports_binary_history,
                                 attach->history_thinning_version);
      continue;
    }
    if (!std::holds_alternative<command::Prompt>(*head)) {
      // A set_mode or set_config_option, now that the session has come back.
      const ClientConnection client = std::visit([](const auto& m) { return m.client; }, *head);
      SessionCommand command = std::holds_alternative<command::SetMode>(*head)
                                   ? SessionCommand(std::get<command::SetMode>(std::move(*head)))
                                   : SessionCommand(std::get<command::SetConfigOption>(std::move(*head)));
      co_await deliver_or_refuse(manager, client, session_id, std::move(command));
      continue;
    }
    std::optional<command::Prompt> back =
        co_await carry_out(manager, session_id, std::move(std::get<command::Prompt>(*head)), std::move(found));
    if (!back) continue;
    {
      // It goes first again, unless a delete took the line meanwhile.
      auto guard = co_await map.mutex.lock();
      if (!line->cut) {
        line->waiting.push_front(std::move(*back));
        continue;
      }
    }
    send_error_message(*manager.outbound, back->client, session_id, std::string(kNoLongerRunning));
  }
}

}  // namespace

async::Task<void> run_session_line(std::shared_ptr<SessionManager> manager, std::string session_id,
                                   std::shared_ptr<SessionLine> line) {
  bool failed = false;
  try {
    co_await take_line(*manager, session_id, line);
  } catch (const boost::system::system_error& e) {
    failed = true;
    if (e.code() != asio::error::operation_aborted) {
      core::log::error(kTarget, "session line failed", {{"session_id", session_id}, {"error", e.what()}});
    }
  } catch (const std::exception& e) {
    failed = true;
    core::log::error(kTarget, "session line failed", {{"session_id", session_id}, {"error", e.what()}});
  }
  if (!failed) co_return;
  // What still waits in it would wait for good: it is answered instead.
  std::vector<Deferred> left;
  {
    LiveSessionMap& map = *manager->live_sessions;
    auto guard = co_await map.mutex.lock();
    if (auto it = map.lines.find(session_id); it != map.lines.end() && it->second == line) {
      left = cut_line(map, session_id);
    }
  }
  answer_cut(*manager, session_id, std::move(left));
}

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

}  // namespace qv::session
