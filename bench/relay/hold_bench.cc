// Another phone's latency while one phone holds a worker the daemon shares,
// through the built `quillvane run` and the stand-in relay. Phone B (a device
// of its own) asks, one after another, for the list of sessions through the
// relay's REST ("rest"), for a folder over its connection ("ws"), and for a
// turn of its own session ("turn", from the prompt to its "turn_done"): its
// round trips alone, then while phone A holds, in each case:
//   Dir:     8 GET /dir through the relay's REST and 8 `list_dir` over its
//            connection, of a folder of 200,000 items, all at once;
//   UndoEnd: an undo of its turn and right behind it the session's delete,
//            the undo's git (`restore`) slowed;
//   Starts:  30 `start_session` in a folder whose probe (`rev-parse`) is slowed;
//   Devices: 80 devices, each a POST /sessions in that folder.
// git is slowed by 5 s a run, by a stand-in first on the daemon's PATH.
// Counters: for each kind, its median and longest round trip in ms alone
// (alone_*) and while held (held_*). Rounds while held start once the held
// work is under way and stop after 6 rounds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "pairing/pairing_store.h"
#include "relay/daemon_process.h"
#include "relay/standin_relay.h"
#include "support/real_git.h"

namespace qv::relay {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

constexpr int kSlowSecs = 5;
constexpr int kRounds = 6;

struct Folder {
  Folder() {
    char pattern[] = "/tmp/qv-hold-bench-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

std::string mint(const std::filesystem::path& data_dir) {
  auto store = pairing::open_pairing_store(data_dir);
  return pairing::mint_device_credential(*store, pairing::ProfileType::Relay, "bench phone", std::nullopt)->credential;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// What the relay got, as it came: each REST reply's id, and for each phone
// the "t" of each (small) message; waited on by the rounds.
class Seen {
 public:
  void note(std::string_view text) {
    std::string event;
    if (text.starts_with(R"({"id":")")) {
      event = "rest " + std::string(text.substr(7, text.find('"', 7) - 7));
    } else if (text.size() < 65536) {
      const Json e = Json::parse(text, nullptr, false);
      if (!e.is_object() || e.value("type", "") != "daemon_message" || !e.contains("payload")) return;
      const Json& p = e["payload"];
      event = e.value("target_client_id", "") + " " + p.value("t", "");
      if (p.value("t", "") == "session_started") {
        std::lock_guard lock(mutex_);
        started_[e.value("target_client_id", "")] = p.value("session_id", "");
      }
    } else {
      return;
    }
    std::lock_guard lock(mutex_);
    ++counts_[event];
    changed_.notify_all();
  }
  std::size_t count(const std::string& event) {
    std::lock_guard lock(mutex_);
    return counts_[event];
  }
  bool wait(const std::string& event, std::size_t n, std::chrono::seconds bound = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return counts_[event] >= n; });
  }
  std::string started(const std::string& client) {
    std::lock_guard lock(mutex_);
    return started_[client];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::size_t> counts_;
  std::map<std::string, std::string> started_;
};

struct Daemon {
  Daemon() {
    std::filesystem::create_directories(data_dir());
    std::filesystem::permissions(data_dir(), std::filesystem::perms::owner_all);
    // git, slowed by kSlowSecs for the commands QV_SLOW_COMMANDS names while
    // QV_SLOW_FLAG exists.
    std::filesystem::create_directories(bin());
    std::ofstream(bin() / "git") << "#!/bin/sh\n"
                                    "if [ -e \"$QV_SLOW_FLAG\" ]; then\n"
                                    "  for arg in \"$@\"; do\n"
                                    "    case \" $QV_SLOW_COMMANDS \" in *\" $arg \"*) sleep "
                                 << kSlowSecs
                                 << "; break;; esac\n"
                                    "  done\n"
                                    "fi\n"
                                    "exec '"
                                 << test_support::real_git() << "' \"$@\"\n";
    ::chmod((bin() / "git").c_str(), 0755);
    std::filesystem::create_directories(project());
    std::filesystem::create_directories(own());
    std::filesystem::create_directories(huge());
    for (int i = 0; i < 200000; ++i) {
      const int fd = ::open((huge() / ("item-" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0644);
      ::close(fd);
    }
    b = mint(data_dir());
    a = mint(data_dir());
    for (int i = 0; i < 80; ++i) many.push_back(mint(data_dir()));
  }

  void start(const std::string& slow_commands) {
    relay.emplace(StandinOptions{.record = false, .on_daemon_text = [this](std::string_view text) { seen.note(text); }});
    std::filesystem::remove(slow_flag());
    const std::string agent = std::string("node '") + QV_SOURCE_DIR + "/tests/agents/session_agent.mjs'";
    process.emplace(std::vector<std::string>{"--relay-url", relay->daemon_url(), "--daemon-id", "qv-hold"},
                    home.path,
                    std::map<std::string, std::string>{
                        {"PATH", bin().string() + ":" + std::getenv("PATH")},
                        {"QV_SLOW_FLAG", slow_flag().string()},
                        {"QV_SLOW_COMMANDS", slow_commands},
                        {"QUILLVANE_DM_ACP_AGENTS", "test-agent=" + agent + ",quiet-agent=true"},
                    });
    if (!relay->wait_open_daemons(1)) throw std::runtime_error("no daemon connection");
    for (const auto& [client, credential] : {std::pair{"a", a}, std::pair{"b", b}}) {
      from(client, Json{{"t", "auth"}, {"credential", credential}});
    }
  }
  void stop() {
    process.reset();
    relay.reset();
  }

  void from(const std::string& client, Json payload) {
    relay->inject_envelope(Json{{"type", "client_message"}, {"client_id", client}, {"payload", std::move(payload)}});
  }
  void rest(const std::string& id, const std::string& credential, Json request) {
    request["credential"] = credential;
    relay->inject_envelope(Json{{"id", id}, {"type", "rest_request"}, {"payload", std::move(request)}});
  }
  std::string start_session(const std::string& client, const std::filesystem::path& cwd) {
    const std::size_t n = seen.count(client + " session_started");
    from(client, Json{{"t", "start_session"}, {"agent_id", "test-agent"}, {"cwd", cwd.string()}});
    if (!seen.wait(client + " session_started", n + 1)) throw std::runtime_error("no session");
    return seen.started(client);
  }
  void slow(bool on) {
    if (on) {
      std::ofstream(slow_flag()) << "";
    } else {
      std::filesystem::remove(slow_flag());
    }
  }

  // B's round trips of each kind, in ms.
  struct Rounds {
    std::vector<double> rest, ws, turn;
  };
  void round(Rounds& into, const std::string& session) {
    const auto timed = [&](std::vector<double>& out, const std::string& event, const std::function<void()>& ask) {
      const std::size_t n = seen.count(event);
      const auto asked = Clock::now();
      ask();
      if (!seen.wait(event, n + 1)) throw std::runtime_error("no answer: " + event);
      out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    };
    const std::string id = "b-" + std::to_string(++asked_);
    timed(into.rest, "rest " + id, [&] { rest(id, b, Json{{"method", "GET"}, {"path", "/sessions"}}); });
    timed(into.ws, "b dir_listing", [&] { from("b", Json{{"t", "list_dir"}, {"path", "/"}}); });
    timed(into.turn, "b turn_done", [&] {
      from("b", Json{{"t", "prompt"}, {"session_id", session}, {"text", "hello"}});
    });
  }

  std::filesystem::path data_dir() const { return home.path / ".quillvane"; }
  std::filesystem::path bin() const { return home.path / "bin"; }
  std::filesystem::path project() const { return home.path / "project"; }
  std::filesystem::path own() const { return home.path / "own"; }
  std::filesystem::path huge() const { return home.path / "huge"; }
  std::filesystem::path slow_flag() const { return home.path / "slow"; }

  Folder home;
  std::string a, b;
  std::vector<std::string> many;
  Seen seen;
  std::optional<StandinRelay> relay;
  std::optional<DaemonProcess> process;
  int asked_ = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double longest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

enum Hold { kDir, kUndoEnd, kStarts, kDevices };

void BM_AnotherPhoneWhileOneHolds(benchmark::State& state) {
  const auto hold = static_cast<Hold>(state.range(0));
  for (auto _ : state) {
    Daemon daemon;
    daemon.start(hold == kUndoEnd ? "restore" : "rev-parse");
    const std::string session = daemon.start_session("b", daemon.own());
    Daemon::Rounds alone;
    for (int i = 0; i < kRounds; ++i) daemon.round(alone, session);

    std::string a_session;
    if (hold == kUndoEnd) {
      std::ofstream(daemon.project() / "README.md") << "readme\n";
      const std::string git = "git -C '" + daemon.project().string() + "' ";
      run(git + "init -q && " + git + "add README.md && " + git + "-c user.email=t@t -c user.name=t commit -q -m r");
      a_session = daemon.start_session("a", daemon.project());
      daemon.from("a", Json{{"t", "prompt"}, {"session_id", a_session}, {"text", "write-both README.md made.txt x"}});
      if (!daemon.seen.wait("a turn_done", 1)) state.SkipWithError("A's turn never ended");
    }

    daemon.slow(true);
    switch (hold) {
      case kDir:
        for (int i = 0; i < 8; ++i) {
          daemon.rest("a-dir-" + std::to_string(i), daemon.a,
                      Json{{"method", "GET"}, {"path", "/dir"}, {"query", {{"path", daemon.huge().string()}}}});
          daemon.from("a", Json{{"t", "list_dir"}, {"path", daemon.huge().string()}});
        }
        break;
      case kUndoEnd:
        daemon.from("a", Json{{"t", "reject_changes"}, {"session_id", a_session}});
        daemon.from("a", Json{{"t", "delete_session"}, {"session_id", a_session}});
        break;
      case kStarts:
        for (int i = 0; i < 30; ++i) {
          daemon.from("a", Json{{"t", "start_session"}, {"agent_id", "quiet-agent"}, {"cwd", daemon.project().string()}});
        }
        break;
      case kDevices:
        for (std::size_t i = 0; i < daemon.many.size(); ++i) {
          daemon.rest("start-" + std::to_string(i), daemon.many[i],
                      Json{{"method", "POST"},
                           {"path", "/sessions"},
                           {"body", {{"agent_id", "quiet-agent"}, {"cwd", daemon.project().string()}}}});
        }
        break;
    }
    // The held work under way: git asleep, or A's first listing begun.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Daemon::Rounds held;
    for (int i = 0; i < kRounds; ++i) daemon.round(held, session);
    daemon.slow(false);

    state.counters["alone_rest_p50"] = median(alone.rest);
    state.counters["alone_ws_p50"] = median(alone.ws);
    state.counters["alone_turn_p50"] = median(alone.turn);
    state.counters["held_rest_p50"] = median(held.rest);
    state.counters["held_ws_p50"] = median(held.ws);
    state.counters["held_turn_p50"] = median(held.turn);
    state.counters["held_rest_max"] = longest(held.rest);
    state.counters["held_ws_max"] = longest(held.ws);
    state.counters["held_turn_max"] = longest(held.turn);
    daemon.stop();
  }
}
BENCHMARK(BM_AnotherPhoneWhileOneHolds)
    ->ArgName("hold")
    ->Arg(kDir)
    ->Arg(kUndoEnd)
    ->Arg(kStarts)
    ->Arg(kDevices)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace qv::relay

BENCHMARK_MAIN();
