// Terminals of one manager on real ptys, with a sink whose messages the test
// reads back, a private home folder and a clock the test can move.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "core/base64.h"
#include "core/bytes.h"
#include "core/files.h"
#include "json/json.h"
#include "outbound/relay_outbound.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "terminal/terminal_manager.h"
#include "terminal/terminal_ops.h"
#include "terminal/terminal_start.h"

namespace qv::terminal::testing {

using json::Json;
using test_support::ScopedEnv;
using test_support::TempDir;

// One message the sink queued.
struct Sent {
  std::string client;
  Json payload;
};

// Live processes whose command line holds these words in this order.
inline std::vector<pid_t> processes_with_args(const std::vector<std::string>& words) {
  std::string needle;
  for (const auto& w : words) needle += w + std::string(1, '\0');
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  while (const dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Processes end while they are read: a failed read just skips them.
    std::string text = core::read_file("/proc/" + name + "/cmdline").value_or("");
    if (text.find(needle) == std::string::npos) continue;
    std::string line = core::read_file("/proc/" + name + "/stat").value_or("");
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
    out.push_back(std::stoi(name));
  }
  ::closedir(dir);
  return out;
}

inline bool process_alive(pid_t pid) {
  std::string line = core::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Polls until `done` holds or the limit passes (a deadline for things that
// must happen, never a measurement).
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class TerminalFixture : public ::testing::Test {
 protected:
  TerminalFixture() : home_env_("HOME", home_.path().string()), profile_env_("USERPROFILE", nullptr) {
    auto [tx, rx] = async::make_channel<outbound::WsMessage>();
    receiver_ = std::move(rx);
    outbound::replug_relay_outbound(*sink, std::move(tx));
  }

  ~TerminalFixture() override {
    if (manager) run(shutdown_all_terminals(*manager));
  }

  // The manager, built on first use so a test can set tunables first.
  TerminalManager& terminals() {
    if (!manager) {
      manager = new_terminal_manager(sink, detached_ttl_ms,
                                     {.data_dir = data_dir(), .executor = rt.executor(), .tunables = tunables});
    }
    return *manager;
  }

  std::filesystem::path data_dir() const { return home_.path() / ".quillvane"; }
  const std::filesystem::path& home() const { return home_.path(); }

  template <class T>
  T run(async::Task<T> task) {
    return rt.block_on(std::move(task));
  }

  void start(const std::string& client, TerminalStartRequest request) {
    run(start_terminal(terminals(), std::move(request), {client}));
  }

  // A start in the home folder; no command runs the user's shell.
  TerminalStartRequest request(std::optional<std::string> id, std::optional<std::string> command = {}) {
    TerminalStartRequest out;
    out.session_id = std::move(id);
    out.cwd = home().string();
    out.command = std::move(command);
    return out;
  }

  // A start of `argv` taken whole (program, then args) in the home folder.
  void start_argv(const std::string& client, const std::string& id, std::vector<std::string> argv) {
    TerminalStartRequest r = request(id, argv.front());
    r.args.assign(argv.begin() + 1, argv.end());
    start(client, std::move(r));
  }

  void type(const std::string& id, std::string_view text) {
    run(write_terminal_input(terminals(), id, core::base64_encode(core::as_bytes(text))));
  }

  // Every message so far, in order.
  const std::vector<Sent>& sent() {
    while (auto m = receiver_.try_recv()) {
      Json envelope = Json::parse(m->data);
      sent_.push_back({envelope.at("target_client_id").get<std::string>(), envelope.at("payload")});
    }
    return sent_;
  }

  std::vector<Json> to(const std::string& client, std::string_view t = {}, std::string_view session_id = {}) {
    std::vector<Json> out;
    for (const auto& s : sent()) {
      if (s.client != client) continue;
      if (!t.empty() && s.payload.at("t") != t) continue;
      if (!session_id.empty() && s.payload.value("session_id", "") != session_id) continue;
      out.push_back(s.payload);
    }
    return out;
  }

  // The live output of a terminal to a client, decoded, in arrival order.
  std::string output(const std::string& client, const std::string& id) {
    std::string out;
    for (const auto& m : to(client, "terminal_output", id)) {
      out += core::to_string(*core::base64_decode(m.at("data").get<std::string>()));
    }
    return out;
  }

  bool output_contains(const std::string& client, const std::string& id, std::string_view needle) {
    return eventually([&] { return output(client, id).find(needle) != std::string::npos; });
  }

  std::optional<Json> first(const std::string& client, std::string_view t, std::string_view id = {}) {
    auto all = to(client, t, id);
    if (all.empty()) return std::nullopt;
    return all.front();
  }

  std::optional<Json> await_message(const std::string& client, std::string_view t, std::string_view id = {}) {
    std::optional<Json> found;
    eventually([&] { return (found = first(client, t, id)).has_value(); });
    return found;
  }

  std::vector<TerminalInfo> list() {
    auto guard = rt.block_on(terminals().registry->mutex.lock());
    return list_terminal_infos(terminals().registry->map);
  }

  async::Runtime rt;
  std::shared_ptr<outbound::RelayOutbound> sink = std::make_shared<outbound::RelayOutbound>();
  std::int64_t detached_ttl_ms = 86400000;
  TerminalTunables tunables;
  std::shared_ptr<TerminalManager> manager;

 private:
  TempDir home_;
  ScopedEnv home_env_;
  ScopedEnv profile_env_;
  async::Receiver<outbound::WsMessage> receiver_;
  std::vector<Sent> sent_;
};

// A clock the test moves by hand.
struct ManualWallClock {
  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000'000);
  std::function<std::int64_t()> fn() const {
    return [now = now] { return now->load(); };
  }
};

}  // namespace qv::terminal::testing
