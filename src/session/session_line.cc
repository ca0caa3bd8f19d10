#include "session/session_line.h"

#include <utility>

#include "async/runtime.h"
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
  for (Deferred& item : cut) {
    if (auto* attach = std::get_if<DeferredAttach>(&item)) {
      send_error_message(*manager.outbound, attach->client, session_id, std::string(kSessionNotFound));
      continue;
    }
    const auto& client = std::visit([](const auto& command) -> const ClientConnection& { return command.client; }, item);
    send_error_message(*manager.outbound, client, session_id, std::string(kNoLongerRunning));
  }
}

void start_line(SessionManager& manager, asio::any_io_executor fallback, std::string session_id,
                std::shared_ptr<SessionLine> line) {
  asio::any_io_executor executor = manager.executor ? *manager.executor : std::move(fallback);
  async::spawn(executor, run_session_line(manager.shared_from_this(), std::move(session_id), std::move(line)));
}

}  // namespace qv::session
