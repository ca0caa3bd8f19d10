// `quillvane run` in relay mode against the stand-in relay, with phones: the
// fixture of the program's relay tests and what they share.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/base64.h"
#include "core/x25519.h"
#include "pairing/pairing_store.h"
#include "relay/daemon_process.h"
#include "relay/phone_client.h"
#include "relay/standin_relay.h"
#include "support/temp_dir.h"

namespace qv::relay::testing {

inline bool is_type(const Json& e, std::string_view type) { return e.is_object() && e.value("type", "") == type; }

class RelayDaemon : public ::testing::Test {
 protected:
  RelayDaemon() : work_guard_(boost::asio::make_work_guard(phones_)) {
    std::filesystem::create_directories(data_dir());
    std::filesystem::permissions(data_dir(), std::filesystem::perms::owner_all);
    phone_thread_ = std::thread([this] { phones_.run(); });
  }
  ~RelayDaemon() override {
    work_guard_.reset();
    phones_.stop();
    phone_thread_.join();
  }

  std::filesystem::path data_dir() const { return home_.path() / ".quillvane"; }

  // A paired device's credential (and its device id).
  std::pair<std::string, std::string> pair_device(std::optional<std::string> enrolled_pubkey = std::nullopt) {
    auto store = pairing::open_pairing_store(data_dir());
    auto minted = pairing::mint_device_credential(*store, pairing::ProfileType::Relay, "test phone", std::nullopt);
    EXPECT_TRUE(minted);
    if (enrolled_pubkey) {
      EXPECT_TRUE(pairing::enable_device_e2ee(*store, minted->device.device_id, *enrolled_pubkey));
    }
    return {minted->credential, minted->device.device_id};
  }

  // A device enrolled for end-to-end encryption: its credential, its id and its static key.
  struct EnrolledDevice {
    std::string credential;
    std::string device_id;
    core::X25519KeyPair key;
  };
  EnrolledDevice enroll_device() {
    auto key = core::x25519_generate();
    EXPECT_TRUE(key);
    auto [credential, device_id] = pair_device(core::base64url_encode(key->public_key));
    return {std::move(credential), std::move(device_id), std::move(*key)};
  }

  std::unique_ptr<DaemonProcess> start(const StandinRelay& relay, std::vector<std::string> args = {},
                                       std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), {"--relay-url", relay.daemon_url(), "--daemon-id", "qv-e2e"});
    env.emplace("QUILLVANE_LOG", "debug");
    return std::make_unique<DaemonProcess>(args, home_.path(), env);
  }

  std::unique_ptr<PhoneClient> phone(const StandinRelay& relay) {
    return std::make_unique<PhoneClient>(phones_, relay.port(), "qv-e2e");
  }

  // Stops the daemon the way the system does at shutdown and checks it went
  // cleanly. The line is written only when a connection was up; during a
  // back-off wait the daemon ends without it.
  void stop(DaemonProcess& daemon, bool connected = true) {
    daemon.signal(SIGTERM);
    auto status = daemon.wait_exit();
    ASSERT_TRUE(status) << daemon.log();
    EXPECT_EQ(status->code, 0) << daemon.log();
    if (connected) {
      EXPECT_EQ(daemon.count_lines("INFO quillvane::relay: system shutdown received; shutting down"), 1u)
          << daemon.log();
    }
  }

  test_support::TempDir home_;
  boost::asio::io_context phones_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_guard_;
  std::thread phone_thread_;
};

// A project folder under git, so a turn's changes travel as a diff.
inline void init_git_project(const std::filesystem::path& folder) {
  const std::string git = "git -C '" + folder.string() + "' ";
  ASSERT_EQ(std::system((git + "init -q && " + git + "-c user.email=t@t -c user.name=t commit -q --allow-empty -m init").c_str()), 0);
}

// Waits until `done` holds, checking every 20 ms; false after `bound`.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline bool process_gone(const std::filesystem::path& pid_file) {
  std::string pid;
  std::ifstream(pid_file) >> pid;
  return !pid.empty() && !std::filesystem::exists("/proc/" + pid);
}

// Everything the relay carried for `client` that a relay could read: a
// daemon message whose payload is not sealed, or a binary frame that is not.
inline std::vector<std::string> readable_for(const StandinRelay& relay, const std::string& client) {
  std::vector<std::string> out;
  for (const Json& e : relay.envelopes()) {
    if (!is_type(e, "daemon_message") || e.value("target_client_id", "") != client) continue;
    const std::string t = e["payload"].value("t", "");
    if (t != "enc" && t != "e2ee_hs2" && t != "e2ee_error") out.push_back(e.dump());
  }
  return out;
}

class RelayDaemonSessions : public RelayDaemon {
 protected:
  RelayDaemonSessions() { init_git_project(project.path()); }
  // The agent's files sit beside the project, where git does not see them:
  // outside every temporary folder, so they go here.
  ~RelayDaemonSessions() override {
    std::error_code ec;
    for (const auto& file : {pid_file, gate_file, ready_file}) {
      std::filesystem::remove(file, ec);
    }
    std::filesystem::remove(gate_file.string() + ".waiting", ec);
    std::filesystem::remove(ready_file.string() + ".sent", ec);
  }

  std::map<std::string, std::string> agent_env() const {
    return {{"QUILLVANE_DM_ACP_COMMAND", std::string("node '") + QV_SOURCE_DIR + "/tests/agents/session_agent.mjs'"},
            {"QV_PID_FILE", pid_file.string()},
            {"QV_GATE_FILE", gate_file.string()}};
  }

  // A plaintext client injected through the relay, authorized; then its
  // answered `list_dir`: every message queued before it has reached the relay.
  void sync_through(StandinRelay& relay, const std::string& credential, const std::string& client) {
    relay.inject_envelope(Json{{"type", "client_message"}, {"client_id", client},
                               {"payload", {{"t", "auth"}, {"credential", credential}}}});
    relay.inject_envelope(Json{{"type", "client_message"}, {"client_id", client},
                               {"payload", {{"t", "list_dir"}, {"path", "/"}}}});
    ASSERT_TRUE(relay.wait_envelope([&](const Json& e) {
      return is_type(e, "daemon_message") && e.value("target_client_id", "") == client;
    }, std::chrono::seconds(60)));
  }

  test_support::TempDir project;
  std::filesystem::path pid_file = project.path() / ".." / (project.path().filename().string() + ".pid");
  std::filesystem::path gate_file = project.path() / ".." / (project.path().filename().string() + ".gate");
  std::filesystem::path ready_file = project.path() / ".." / (project.path().filename().string() + ".ready");
};

}  // namespace qv::relay::testing
