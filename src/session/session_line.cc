#include "session/session_line.h"

#include <optional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "async/runtime.h"
#include "core/log.h"
#include "session/history_delivery.h"
#include "session/launches.h"
#include "session/log_target.h"
#include "session/prompt_gate.h"
#include "session/session_commands.h"
#include "session/session_manager.h"

namespace qv::session {

std::shared_ptr<SessionLine> join_line(LiveSessionMap& map, const std::string& session_id, Deferred item,
                                       bool front) {
  auto [it, made] = map.lines.try_emplace(session_id);
  if (made) it->second = std::make_shared<SessionLine>();
  SessionLine& line = *it->second;
  if (front) {
    line.waiting.push_front(std::move(item));
  } else {
    line.waiting.push_back(std::move(item));
  }
  return made ? it->second : nullptr;
}

bool waits_in_line(const LiveSessionMap& map, const std::string& session_id) {
  return map.lines.contains(session_id) || coming_back(map, session_id);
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

void answer_cut(SessionManager& manager, const std::string& session_id, std::vector<Deferred> cut) {
  Outbound& out = *manager.outbound;
  for (Deferred& item : cut) {
    if (auto* prompt = std::get_if<command::Prompt>(&item)) {
      send_error_message(out, prompt->client, session_id, std::string(kNoLongerRunning));
    } else if (auto* mode = std::get_if<command::SetMode>(&item)) {
      send_error_message(out, mode->client, session_id, std::string(kNoLongerRunning));
    } else if (auto* option = std::get_if<command::SetConfigOption>(&item)) {
      send_error_message(out, option->client, session_id, std::string(kNoLongerRunning));
    } else if (auto* attach = std::get_if<DeferredAttach>(&item)) {
      send_error_message(out, attach->client, session_id, std::string(kSessionNotFound));
    }
    // An interrupt is not answered: there is no turn left to stop.
  }
}

namespace {

// The line's runner proper: the head, once it may go on, then the next.
async::Task<void> take_line(SessionManager& manager, const std::string& session_id,
                            const std::shared_ptr<SessionLine>& line) {
  LiveSessionMap& map = *manager.live_sessions;
  for (;;) {
    std::optional<Deferred> head;
    PromptFinding found;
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
    } else if (std::holds_alternative<DeferredInterrupt>(*head)) {
      co_await interrupt_turn_now(manager, session_id);
    } else if (auto* mode = std::get_if<command::SetMode>(&*head)) {
      const ClientConnection client = mode->client;
      SessionCommand command(std::move(*mode));
      co_await deliver_or_refuse(manager, client, session_id, std::move(command));
    } else if (auto* option = std::get_if<command::SetConfigOption>(&*head)) {
      const ClientConnection client = option->client;
      SessionCommand command(std::move(*option));
      co_await deliver_or_refuse(manager, client, session_id, std::move(command));
    } else {
      std::optional<command::Prompt> back = co_await carry_out_prompt(
          manager, session_id, std::move(std::get<command::Prompt>(*head)), std::move(found));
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

void start_line(SessionManager& manager, asio::any_io_executor fallback, std::string session_id,
                std::shared_ptr<SessionLine> line) {
  asio::any_io_executor executor = manager.executor ? *manager.executor : std::move(fallback);
  async::spawn(executor, run_session_line(manager.shared_from_this(), std::move(session_id), std::move(line)));
}

}  // namespace qv::session
