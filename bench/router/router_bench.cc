// The router's own cost: the frame (method, literal paths, templates, the
// not-found reply) without route work; GET /dir of 20,000 entries against a
// bare readdir and stat loop; and how long GET /sessions holds the
// live-session map with 20 live sessions of 10,000 events each.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "outbound/relay_outbound.h"
#include "router/dispatch.h"
#include "router/preference_routes.h"
#include "router/rest.h"
#include "router/route_match.h"
#include "router/route_table.h"
#include "session/session_manager.h"
#include "session/session_record.h"

namespace {

namespace fs = std::filesystem;
using qv::json::Json;
namespace router = qv::router;
namespace session = qv::session;

// The frame: method normalisation and route lookup, plus the reply body the
// frame itself builds for an unknown path.
void BM_Frame404(benchmark::State& state) {
  const std::string method = "get";
  const std::string path = "/sessions/s1/nope";
  for (auto _ : state) {
    auto match = router::match_management_route(router::normalize_method(method), path);
    router::RestResponse reply = match ? router::RestResponse{} : router::not_found_reply(path);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_Frame404);

void BM_FrameLiteral(benchmark::State& state) {
  const std::string method = "GET";
  const std::string path = "/recent-project-launches";
  for (auto _ : state) {
    auto match = router::match_management_route(router::normalize_method(method), path);
    benchmark::DoNotOptimize(match);
  }
}
BENCHMARK(BM_FrameLiteral);

void BM_FrameHistoryTemplate(benchmark::State& state) {
  const std::string method = "GET";
  const std::string path = "/sessions/0b6f3c1e-7d2a-4e8b-9a51-3c2d1e0f9a8b/history";
  for (auto _ : state) {
    auto match = router::match_management_route(router::normalize_method(method), path);
    benchmark::DoNotOptimize(match);
  }
}
BENCHMARK(BM_FrameHistoryTemplate);

// A folder of 20,000 files and folders, made once.
const fs::path& big_folder() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "qv-bench-dir-XXXXXX").string();
    fs::path dir = ::mkdtemp(pattern.data());
    for (int i = 0; i < 20000; ++i) {
      const fs::path item = dir / ("entry-" + std::to_string(i * 7919 % 20000));
      if (i % 10 == 0) {
        fs::create_directory(item);
      } else {
        std::ofstream(item) << "x";
      }
    }
    std::atexit([] { fs::remove_all(folder); });
    return dir;
  }();
  return folder;
}

void BM_BareReaddirStat(benchmark::State& state) {
  const std::string folder = big_folder().string();
  for (auto _ : state) {
    DIR* dir = ::opendir(folder.c_str());
    std::size_t dirs = 0;
    while (const dirent* item = ::readdir(dir)) {
      struct stat st {};
      if (item->d_name[0] != '.' && ::fstatat(::dirfd(dir), item->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) {
        ++dirs;
      }
    }
    ::closedir(dir);
    benchmark::DoNotOptimize(dirs);
  }
}
BENCHMARK(BM_BareReaddirStat)->Unit(benchmark::kMillisecond);

void BM_DirRoute(benchmark::State& state) {
  const router::Query query{{"path", big_folder().string()}};
  for (auto _ : state) {
    router::RestResponse reply = router::list_dir_route(query);
    benchmark::DoNotOptimize(reply);
  }
  state.counters["entries"] = static_cast<double>(router::list_dir_route(query).body["entries"].size());
}
BENCHMARK(BM_DirRoute)->Unit(benchmark::kMillisecond);

// 20 live sessions, each with 10,000 events of 2,500 turns.
struct LiveSessions {
  qv::async::Runtime rt;
  std::shared_ptr<session::SessionManager> manager;

  LiveSessions() {
    ::setenv("HOME", (fs::temp_directory_path() / "qv-bench-home").c_str(), 1);
    manager = session::new_session_manager(std::make_shared<qv::outbound::RelayOutbound>(), 0, rt.executor());
    for (int n = 0; n < 20; ++n) {
      session::LiveSession s;
      s.agent_id = "agent";
      s.cwd = "/tmp/project-" + std::to_string(n);
      s.persist = std::make_shared<std::atomic<bool>>(true);
      s.turn_state = session::make_locked<session::TurnState>();
      s.history_log = std::make_shared<qv::bridge::HistoryLog>();
      for (int i = 0; i < 10000; ++i) {
        s.history_log->events.push_back(
            i % 4 == 0 ? Json{{"t", "user_message"}, {"text", "turn " + std::to_string(i)}}
                       : Json{{"t", "chunk"}, {"session_id", "s"}, {"kind", "text"}, {"data", std::string(200, 'a')}});
      }
      s.agent_surface = session::make_locked<qv::acp::AgentSurface>();
      s.reply_target = session::make_locked<qv::bridge::ReplyTarget>({.connection = {"c"}});
      s.last_activity_ms = std::make_shared<std::atomic<std::uint64_t>>(n);
      manager->live_sessions->sessions.emplace("s" + std::to_string(n), std::move(s));
    }
  }
};

// The whole GET /sessions: with no stored records, almost all of it is the
// live phase, during which the map is held.
void BM_ListSessionsLive20x10k(benchmark::State& state) {
  static LiveSessions live;
  for (auto _ : state) {
    router::RestRequest request{.method = "GET", .path = "/sessions"};
    auto reply = live.rt.block_on(router::dispatch_management_request(*live.manager, request));
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ListSessionsLive20x10k)->Unit(benchmark::kMillisecond);

// For comparison: the map held while each session's whole history is copied
// to count its turns, as a description from a copy would.
void BM_MapHoldWithHistoryCopies20x10k(benchmark::State& state) {
  static LiveSessions live;
  for (auto _ : state) {
    live.rt.block_on([](session::SessionManager& m) -> qv::async::Task<void> {
      auto guard = co_await m.live_sessions->mutex.lock();
      for (auto& [id, s] : m.live_sessions->sessions) {
        std::vector<Json> copy;
        {
          auto history = co_await s.history_log->mutex.lock();
          copy = s.history_log->events;
        }
        benchmark::DoNotOptimize(session::count_turns(copy));
      }
    }(*live.manager));
  }
}
BENCHMARK(BM_MapHoldWithHistoryCopies20x10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
