// The common ground of the end-to-end session tests: a home folder, a git
// work tree and the session test agent, with script steps for the harness.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "session/harness_run.h"

namespace qv::session::testing {

struct Fixture : ::testing::Test {
  TempDir home;
  TempDir repo;
  std::filesystem::path call_log = home.path() / "calls.jsonl";
  std::filesystem::path pid_file = home.path() / "agent.pid";
  std::map<std::string, std::string> env;

  void SetUp() override {
    init_git_repo(repo.path());
    env = {{"HOME", home.path().string()},
           {"QUILLVANE_DM_ACP_COMMAND", session_agent_command()},
           {"QV_CALL_LOG", call_log.string()},
           {"QV_PID_FILE", pid_file.string()}};
  }

  using Json = json::Json;

  Json start(const std::string& id = "s1") const {
    return Json{{"cmd", "start"}, {"client", "c1"}, {"session_id", id}, {"agent_id", "agent"}, {"cwd", repo.path().string()}};
  }
  static Json prompt(const std::string& text, const std::string& id = "s1") {
    return Json{{"cmd", "prompt"}, {"client", "c1"}, {"session_id", id}, {"text", text}};
  }
  static Json wait(const std::string& t, int count = 1) { return Json{{"cmd", "wait"}, {"t", t}, {"count", count}}; }

  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& c : read_json_lines(call_log)) out.push_back(c["method"].get<std::string>());
    return out;
  }

  // Whether the agent still runs once the harness is done with it. A killed
  // agent takes a moment to end, and then stays a zombie until whoever
  // inherited it reaps it; ended counts as gone, so this waits for the end.
  bool agent_alive() const {
    std::ifstream in(pid_file);
    pid_t pid = 0;
    in >> pid;
    if (pid <= 0) return false;
    for (int look = 0; look < 500; ++look) {
      if (!running(pid)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  static bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // The state follows the name, which is in parentheses and may hold any byte.
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    char state = text[close + 2];
    return state != 'Z' && state != 'X';
  }

  // A session that ran one turn, was suspended for idleness and is gone.
  std::vector<Json> suspended_session() const {
    return {start(), prompt("hello"), wait("turn_done"), Json{{"cmd", "sleep"}, {"ms", 5}},
            Json{{"cmd", "idle_suspend"}, {"session_id", "s1"}}, wait("session_suspended"),
            Json{{"cmd", "wait_gone"}, {"session_id", "s1"}}};
  }
};

// Only the messages of the session, without the chunks (their cut depends on timing).
inline std::vector<std::string> without_chunks(const std::vector<std::string>& types) {
  std::vector<std::string> out;
  for (const auto& t : types) {
    if (t != "chunk") out.push_back(t);
  }
  return out;
}

}  // namespace qv::session::testing
