#include "session/session_gate.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "async/runtime.h"
#include "core/log.h"
#include "session/launches.h"
#include "session/log_target.h"
#include "session/prompt_gate.h"
#include "session/session_commands.h"
#include "session/session_line.h"
#include "session/session_manager.h"

namespace qv::session {
namespace {

constexpr std::string_view kPromptWaits = "prompt waits for the session's launch to come or go";

// What a message finds of its session: whether it waits its turn in the
// line, and what a prompt found.
struct Finding {
  bool waits = false;
  PromptFinding prompt;
};

// With the live sessions' lock held. A prompt that would bring the session
// back goes to a line for it, whose runner does; an undo runs git, so a
// handler (`in_line` false) never carries it out. Anything else waits only
// while the session comes back.
async::Task<Finding> find_turn(SessionManager& manager, const std::string& session_id, const Deferred& message,
                               bool in_line) {
  LiveSessionMap& map = *manager.live_sessions;
  if (!std::holds_alternative<command::Prompt>(message)) {
    const bool waits = (std::holds_alternative<DeferredReject>(message) && !in_line) || coming_back(map, session_id);
    co_return Finding{waits};
  }
  PromptFinding found = co_await find_for_prompt(map, *manager.records, session_id);
  const bool waits = found.waits() || (found.bring_back && !in_line);
  co_return Finding{waits, std::move(found)};
}

// Carries out a message that no longer waits. A prompt comes back when the
// launch it was meant for left meanwhile. Its turn goes to its connection,
// or to the one that attached meanwhile when that was sent later.
async::Task<std::optional<command::Prompt>> carry_out(SessionManager& manager, const std::string& session_id,
                                                      Deferred message, PromptFinding found,
                                                      std::optional<bridge::ReplyTarget> attached) {
  if (auto* prompt = std::get_if<command::Prompt>(&message)) {
    bridge::ReplyTarget target = claim_of(prompt->from);
    if (attached) target.claim(*attached);
    co_return co_await carry_out_prompt(manager, session_id, std::move(*prompt), std::move(found), std::move(target));
  }
  // Commands are built before the calls: g++ 12 mis-copies a converted
  // temporary into a coroutine's frame.
  if (auto* mode = std::get_if<command::SetMode>(&message)) {
    SessionCommand command(std::move(*mode));
    co_await deliver_or_refuse(manager, session_id, std::move(command));
  } else if (auto* option = std::get_if<command::SetConfigOption>(&message)) {
    SessionCommand command(std::move(*option));
    co_await deliver_or_refuse(manager, session_id, std::move(command));
  } else if (std::holds_alternative<DeferredInterrupt>(message)) {
    co_await interrupt_turn_now(manager, session_id);
  } else {
    DeferredReject& undo = std::get<DeferredReject>(message);
    async::Share share = undo_share(undo);
    co_await revert_taken(std::move(undo.taken), std::move(share));
  }
  co_return std::nullopt;
}

// What the runner took out of its line and has not finished with: a
// runner that fails answers it, and lets go of the launch it registered.
struct InHand {
  std::optional<ClientConnection> answer;
  std::shared_ptr<SessionLaunch> launch;
  // An undo: an end sent after it waits until its files are back.
  bool undo = false;
};

bool is_answered(const Deferred& message) {
  return !std::holds_alternative<DeferredInterrupt>(message) && !std::holds_alternative<DeferredReject>(message);
}

// The line's runner proper: the head, once it may go on, then the next.
async::Task<void> take_line(SessionManager& manager, const std::string& session_id,
                            const std::shared_ptr<SessionLine>& line, InHand& hand) {
  LiveSessionMap& map = *manager.live_sessions;
  for (;;) {
    if (manager.test_hooks.line_looking) co_await manager.test_hooks.line_looking(session_id);
    std::optional<Deferred> head;
    Finding found;
    std::optional<bridge::ReplyTarget> attached;
    std::optional<std::uint64_t> wait_from;
    {
      auto guard = co_await map.mutex.lock();
      if (line->cut) co_return;
      if (line->waiting.empty()) {
        if (auto it = map.lines.find(session_id); it != map.lines.end() && it->second == line) map.lines.erase(it);
        co_return;
      }
      Deferred& first = line->waiting.front();
      const bool prompt = std::holds_alternative<command::Prompt>(first);
      found = co_await find_turn(manager, session_id, first, true);
      // A prompt that brings the session back lets the attaches answered
      // from its record go first: their states precede its turn.
      if (found.waits || (prompt && found.prompt.bring_back && line->attaching > 0)) {
        wait_from = line->changed.generation();
      } else {
        if (is_answered(first)) hand.answer = waiting_sender(first).connection;
        if (auto* undo = std::get_if<DeferredReject>(&first)) {
          // Taken with it: an end that comes after finds the undo in hand
          // and waits for it, whether the session is still live then or not.
          undo->taken = co_await take_turn_changes_locked(map, session_id);
          line->undo_in_hand = true;
          hand.undo = true;
        }
        head.emplace(std::move(first));
        line->waiting.pop_front();
        if (prompt) {
          attached = std::exchange(line->attached, std::nullopt);
          if (found.prompt.bring_back) {
            hand.launch = register_launch(map, session_id);
            hand.launch->attached = attached;
            line->prompt_in_hand = true;
          }
        }
      }
    }
    if (wait_from) {
      co_await line->changed.notified_since(*wait_from);
      continue;
    }
    if (manager.test_hooks.line_carrying) co_await manager.test_hooks.line_carrying(session_id);
    std::optional<command::Prompt> back;
    if (hand.launch) {
      co_await bring_back(manager, session_id, std::move(std::get<command::Prompt>(*head)), hand.launch);
    } else {
      back = co_await carry_out(manager, session_id, std::move(*head), std::move(found.prompt), attached);
    }
    const bool had_launch = hand.launch != nullptr;
    const bool undone = hand.undo;
    hand = {};
    if (!had_launch && !back && !undone) continue;
    {
      auto guard = co_await map.mutex.lock();
      line->prompt_in_hand = false;
      if (undone) {
        line->undo_in_hand = false;
        line->changed.notify_all();
      }
      if (!back) continue;
      // It goes first again, unless a delete took the line meanwhile.
      if (!line->cut) {
        line->waiting.push_front(std::move(*back));
        if (attached) bridge::claim(line->attached, *attached);
        continue;
      }
    }
    send_error_message(*manager.outbound, back->from.connection, session_id, std::string(kNoLongerRunning));
  }
}

async::Task<void> run_session_line(std::shared_ptr<SessionManager> manager, std::string session_id,
                                   std::shared_ptr<SessionLine> line) {
  InHand hand;
  bool failed = false;
  try {
    co_await take_line(*manager, session_id, line, hand);
  } catch (const boost::system::system_error& e) {
    failed = true;
    // Aborted as the runtime stops; anything else is a fault.
    const bool aborted = e.code() == asio::error::operation_aborted;
    core::log::event(aborted ? core::log::Level::Debug : core::log::Level::Error, kTarget, "session line failed",
                     {{"session_id", session_id}, {"error", e.what()}});
  } catch (const std::exception& e) {
    failed = true;
    core::log::error(kTarget, "session line failed", {{"session_id", session_id}, {"error", e.what()}});
  }
  if (!failed) co_return;
  // What it held, and what still waits, would wait for good: the launch it
  // registered and never entered is let go, and each message is answered.
  std::vector<Deferred> left;
  {
    LiveSessionMap& map = *manager->live_sessions;
    auto guard = co_await map.mutex.lock();
    if (hand.launch && !hand.launch->entered) {
      if (auto it = map.launches.find(session_id); it != map.launches.end() && it->second == hand.launch) {
        map.launches.erase(it);
      }
    }
    line->prompt_in_hand = false;
    line->undo_in_hand = false;
    line->changed.notify_all();
    if (auto it = map.lines.find(session_id); it != map.lines.end() && it->second == line) {
      left = cut_line(map, session_id);
    }
  }
  if (hand.launch) hand.launch->changed.notify_all();
  if (hand.answer) {
    send_error_message(*manager->outbound, *hand.answer, session_id, std::string(kNoLongerRunning));
  }
  answer_cut(*manager, session_id, std::move(left));
}

// A set_mode or set_config_option as the command its driver takes; none
// for the other messages.
std::optional<SessionCommand> as_command(Deferred& message) {
  if (auto* mode = std::get_if<command::SetMode>(&message)) return SessionCommand(std::move(*mode));
  if (auto* option = std::get_if<command::SetConfigOption>(&message)) return SessionCommand(std::move(*option));
  return std::nullopt;
}

}  // namespace

async::Task<void> wait_turn(SessionManager& manager, std::string session_id, Deferred message) {
  LiveSessionMap& map = *manager.live_sessions;
  for (;;) {
    Finding found;
    std::shared_ptr<SessionLine> made;
    std::optional<std::string> refused;
    std::optional<SessionCommand> command;
    std::optional<std::expected<Delivery, std::string>> delivered;
    bool joined = false;
    const bool prompt = std::holds_alternative<command::Prompt>(message);
    {
      auto guard = co_await map.mutex.lock();
      if (auto it = map.lines.find(session_id); it != map.lines.end()) {
        refused = join_line(*manager.waiting, session_id, *it->second, message);
        joined = !refused;
      } else {
        found = co_await find_turn(manager, session_id, message, false);
        if (found.waits) {
          // Only now, found to wait, does it take its share for later.
          refused = hold_for_later(*manager.waiting, session_id, message);
          if (!refused) made = open_line(map, session_id, std::move(message));
        } else if (const bridge::ReplyTarget target = claim_of(waiting_sender(message));
                   (command = as_command(message))) {
          // Queued in the same hold of the lock that found nothing waiting;
          // it holds its share only when it waits for the driver.
          delivered = co_await deliver_locked(map, *manager.waiting, target, session_id, *command);
        }
      }
    }
    if (refused) {
      answer_refused(manager, session_id, message, std::move(*refused));
      co_return;
    }
    if (delivered) {
      // Not queued, the command is still whole, its sender with it.
      if (*delivered != Delivery::queued) refuse_delivery(manager, sender_of(*command)->connection, session_id, *delivered);
      co_return;
    }
    if (joined || made) {
      if (prompt) core::log::debug(kTarget, kPromptWaits, {{"session_id", session_id}});
      const asio::any_io_executor here = co_await asio::this_coro::executor;
      if (made) start_line(manager, here, std::move(session_id), std::move(made));
      co_return;
    }
    std::optional<bridge::ReplyTarget> none;
    std::optional<command::Prompt> back =
        co_await carry_out(manager, session_id, std::move(message), std::move(found.prompt), std::move(none));
    if (!back) co_return;
    message = std::move(*back);
  }
}

void start_line(SessionManager& manager, asio::any_io_executor fallback, std::string session_id,
                std::shared_ptr<SessionLine> line) {
  asio::any_io_executor executor = manager.executor ? *manager.executor : std::move(fallback);
  async::spawn(executor, run_session_line(manager.shared_from_this(), std::move(session_id), std::move(line)));
}

}  // namespace qv::session
