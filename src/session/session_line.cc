#include "session/session_line.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "session/outbound.h"
#include "session/session_commands.h"
#include "session/session_manager.h"

namespace qv::session {
namespace {

// What every waiting message costs beside its own texts: its place in the
// line and its client's address.
constexpr std::size_t kMessageOverhead = 128;

std::size_t prompt_bytes(const command::Prompt& prompt) {
  std::size_t bytes = prompt.text.size();
  for (const auto& image : prompt.images) bytes += image.size();
  for (const auto& a : prompt.attachments) {
    bytes += (a.id ? a.id->size() : 0) + a.kind.size() + a.mime_type.size() + a.data.size() + (a.name ? a.name->size() : 0);
  }
  return bytes;
}

// Gives a prompt or command that holds nothing yet its share; the refusal's text past a bound.
struct TakeHold {
  WaitingBounds& bounds;
  const std::string& session_id;
  std::optional<std::string> refused;

  template <class M>
  void operator()(M& m) {
    if constexpr (requires { m.held; }) {
      if (m.held.holds()) return;
      auto held = bounds.take(session_id, m.from, waiting_bytes(m), std::is_same_v<M, command::Prompt>);
      if (held) {
        m.held = std::move(*held);
      } else {
        refused = std::move(held.error());
      }
    }
  }
};

// Whether an interrupt or undo waits in the line with no prompt behind it:
// what it stops or undoes is all a later one of its kind would.
template <class Kind>
bool covered(const SessionLine& line) {
  for (auto it = line.waiting.rbegin(); it != line.waiting.rend(); ++it) {
    if (std::holds_alternative<command::Prompt>(*it)) return false;
    if (std::holds_alternative<Kind>(*it)) return true;
  }
  return false;
}

}  // namespace

std::size_t waiting_bytes(const command::Prompt& prompt) {
  return kMessageOverhead + prompt.from.connection.client_id.size() + prompt_bytes(prompt);
}

std::size_t waiting_bytes(const command::SetMode& mode) {
  return kMessageOverhead + mode.from.connection.client_id.size() + mode.mode_id.size();
}

std::size_t waiting_bytes(const command::SetConfigOption& option) {
  return kMessageOverhead + option.from.connection.client_id.size() + option.config_id.size() + option.value.size();
}

const outbound::Sender& waiting_sender(const Deferred& message) {
  return std::visit([](const auto& m) -> const outbound::Sender& { return m.from; }, message);
}

std::optional<std::string> hold_for_later(WaitingBounds& bounds, const std::string& session_id, Deferred& message) {
  TakeHold take{bounds, session_id, std::nullopt};
  std::visit(take, message);
  return std::move(take.refused);
}

std::optional<std::string> hold_for_later(WaitingBounds& bounds, const std::string& session_id,
                                          SessionCommand& command) {
  TakeHold take{bounds, session_id, std::nullopt};
  std::visit(take, command);
  return std::move(take.refused);
}

bool prompt_waits(const SessionLine& line) {
  return line.prompt_in_hand || std::ranges::any_of(line.waiting, [](const Deferred& m) {
           return std::holds_alternative<command::Prompt>(m);
         });
}

std::optional<std::string> join_line(WaitingBounds& bounds, const std::string& session_id, SessionLine& line,
                                     Deferred& message) {
  const bool prompt = std::holds_alternative<command::Prompt>(message);
  // One prompt at a time: a second one would only be refused when its turn came.
  if (prompt && prompt_waits(line)) return std::string(kAlreadyWaiting);
  if (std::holds_alternative<DeferredInterrupt>(message) && covered<DeferredInterrupt>(line)) return std::nullopt;
  if (std::holds_alternative<DeferredReject>(message) && covered<DeferredReject>(line)) return std::nullopt;
  if (auto refused = hold_for_later(bounds, session_id, message)) return refused;
  if (prompt) line.attached.reset();
  line.waiting.push_back(std::move(message));
  return std::nullopt;
}

std::shared_ptr<SessionLine> open_line(LiveSessionMap& map, const std::string& session_id, Deferred message) {
  auto line = std::make_shared<SessionLine>();
  line->waiting.push_back(std::move(message));
  map.lines.insert_or_assign(session_id, line);
  return line;
}

std::shared_ptr<SessionLine> hand_back_to_line(LiveSessionMap& map, const std::string& session_id,
                                               std::vector<command::Prompt> prompts) {
  if (prompts.empty()) return nullptr;
  auto [it, made] = map.lines.try_emplace(session_id);
  if (made) it->second = std::make_shared<SessionLine>();
  SessionLine& line = *it->second;
  for (auto prompt = prompts.rbegin(); prompt != prompts.rend(); ++prompt) line.waiting.push_front(std::move(*prompt));
  line.changed.notify_all();
  return made ? it->second : nullptr;
}

void wake_line(LiveSessionMap& map, const std::string& session_id) {
  if (auto it = map.lines.find(session_id); it != map.lines.end()) it->second->changed.notify_all();
}

std::vector<Deferred> cut_line(LiveSessionMap& map, const std::string& session_id) {
  auto it = map.lines.find(session_id);
  if (it == map.lines.end()) return {};
  std::shared_ptr<SessionLine> line = std::move(it->second);
  map.lines.erase(it);
  std::vector<Deferred> cut(std::make_move_iterator(line->waiting.begin()),
                            std::make_move_iterator(line->waiting.end()));
  line->waiting.clear();
  line->cut = true;
  line->changed.notify_all();
  return cut;
}

async::Task<UndoBeforeEnd> undo_before_end_locked(LiveSessionMap& map, const std::string& session_id) {
  UndoBeforeEnd undo;
  auto it = map.lines.find(session_id);
  if (it == map.lines.end()) co_return undo;
  if (it->second->undo_in_hand) undo.in_hand = it->second;
  auto waiting = std::ranges::find_if(it->second->waiting, [](const Deferred& m) {
    return std::holds_alternative<DeferredReject>(m);
  });
  // One undo takes every change there is: any later one finds none.
  if (waiting != it->second->waiting.end()) {
    undo.share = undo_share(std::get<DeferredReject>(*waiting));
    undo.cut = co_await take_turn_changes_locked(map, session_id);
  }
  co_return undo;
}

async::Task<void> finish_undo(LiveSessionMap& map, UndoBeforeEnd undo) {
  while (undo.in_hand) {
    std::uint64_t seen = 0;
    {
      auto guard = co_await map.mutex.lock();
      if (!undo.in_hand->undo_in_hand) break;
      seen = undo.in_hand->changed.generation();
    }
    co_await undo.in_hand->changed.notified_since(seen);
  }
  co_await revert_taken(std::move(undo.cut), std::move(undo.share));
}

std::vector<std::pair<std::string, std::vector<Deferred>>> cut_all_lines(LiveSessionMap& map) {
  std::vector<std::string> ids;
  ids.reserve(map.lines.size());
  for (const auto& [id, line] : map.lines) ids.push_back(id);
  std::vector<std::pair<std::string, std::vector<Deferred>>> cut;
  cut.reserve(ids.size());
  for (std::string& id : ids) {
    std::vector<Deferred> taken = cut_line(map, id);
    cut.emplace_back(std::move(id), std::move(taken));
  }
  return cut;
}

void answer_cut(SessionManager& manager, const std::string& session_id, std::vector<Deferred> cut) {
  for (const Deferred& message : cut) {
    // An interrupt or an undo has nothing left to stop or undo.
    if (std::holds_alternative<DeferredInterrupt>(message) || std::holds_alternative<DeferredReject>(message)) continue;
    send_error_message(*manager.outbound, waiting_sender(message).connection, session_id, std::string(kNoLongerRunning));
  }
}

void answer_refused(SessionManager& manager, const std::string& session_id, const Deferred& message,
                    std::string text) {
  send_error_message(*manager.outbound, waiting_sender(message).connection, session_id, std::move(text));
}

}  // namespace qv::session
