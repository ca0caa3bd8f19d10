#include "session/launches.h"

#include <atomic>

#include "session/session_line.h"

namespace qv::session {
namespace {

// Numbers every launch of the process, from 1.
std::atomic<std::uint64_t> g_launch_counter{1};

}  // namespace

std::shared_ptr<SessionLaunch> register_launch(LiveSessionMap& live_sessions, const std::string& session_id) {
  auto launch = std::make_shared<SessionLaunch>(g_launch_counter.fetch_add(1));
  live_sessions.launches.insert_or_assign(session_id, launch);
  return launch;
}

std::optional<LiveSession> end_launch(LiveSessionMap& live_sessions, const std::string& session_id, bool forget,
                                      bool silent) {
  auto launch = live_sessions.launches.find(session_id);
  if (launch == live_sessions.launches.end()) return std::nullopt;
  if (forget && launch->second->persist) launch->second->persist->store(false);
  launch->second->end->end(silent);
  auto live = live_sessions.sessions.find(session_id);
  if (live == live_sessions.sessions.end()) return std::nullopt;
  std::optional<LiveSession> removed(std::move(live->second));
  live_sessions.sessions.erase(live);
  return removed;
}

bool coming_back(const LiveSessionMap& live_sessions, const std::string& session_id) {
  auto it = live_sessions.launches.find(session_id);
  return it != live_sessions.launches.end() && !it->second->entered && !it->second->end->ended();
}

async::Task<std::shared_ptr<SessionLine>> release_launch(std::weak_ptr<LiveSessionMap> live_sessions,
                                                         std::string session_id, std::shared_ptr<SessionLaunch> launch,
                                                         std::vector<command::Prompt> handed_back) {
  std::shared_ptr<SessionLine> made;
  if (auto map = live_sessions.lock()) {
    auto guard = co_await map->mutex.lock();
    auto it = map->launches.find(session_id);
    if (it != map->launches.end() && it->second == launch) map->launches.erase(it);
    made = hand_back_to_line(*map, session_id, std::move(handed_back));
    wake_line(*map, session_id);
  }
  launch->changed.notify_all();
  co_return made;
}

async::Task<void> launch_changed(std::shared_ptr<SessionLaunch> launch, std::uint64_t seen) {
  co_await launch->changed.notified_since(seen);
}

}  // namespace qv::session
