// The built program run as the user runs it, in a home of its own, with the
// stand-in `systemctl` first on PATH and the relay stand-in configured; no
// transfer leaves the machine (the update origin is a loopback address).
#pragma once

#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/local_ipc_metadata.h"
#include "core/files.h"
#include "pairing/pairing_store.h"
#include "proc/capture.h"
#include "relay/daemon_process.h"
#include "relay/standin_relay.h"
#include "service/process_tools.h"
#include "service/service_env.h"
#include "support/temp_dir.h"

namespace qv::service::testing {

namespace fs = std::filesystem;
using relay::testing::DaemonProcess;
using relay::testing::StandinRelay;

class ToolFixture : public ::testing::Test {
 protected:
  ToolFixture() {
    fs::create_directories(home());
    fs::create_directories(bin());
    fs::create_directories(state());
    fs::create_symlink(QV_SYSTEMCTL_STANDIN, bin() / "systemctl");
  }
  ~ToolFixture() override {
    // Whatever a test left running in the background.
    for (auto pid : {recorded_pid(), service_pid()}) {
      if (pid && is_process_alive(*pid)) kill_process_tree(*pid);
    }
  }

  fs::path home() const { return root_.path() / "home"; }
  fs::path bin() const { return root_.path() / "bin"; }
  fs::path state() const { return root_.path() / "state"; }
  fs::path data_dir() const { return home() / ".quillvane"; }
  fs::path metadata_path() const { return data_dir() / control::kLocalIpcFileName; }
  fs::path unit_path() const { return home() / ".config" / "systemd" / "user" / "quillvane.service"; }

  std::optional<pid_t> recorded_pid() const {
    auto pid = control::local_ipc_daemon_pid(metadata_path());
    if (!pid) return std::nullopt;
    return static_cast<pid_t>(*pid);
  }
  std::optional<pid_t> service_pid() const {
    auto text = core::read_file(state() / "service.pid");
    if (!text) return std::nullopt;
    return static_cast<pid_t>(std::stoi(*text));
  }

  // The tool as the user runs it: this test's HOME, PATH starting with the
  // stand-ins, the relay stand-in configured.
  proc::CaptureResult tool(std::vector<std::string> args, const std::string& program = QV_QUILLVANE_BIN,
                           std::string_view input = {}) {
    proc::Command cmd;
    cmd.argv = {program};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    const auto inherited = proc::Environment::current();
    cmd.env = inherited;
    for (const auto& [name, value] : inherited.vars()) {
      if (name.starts_with("QUILLVANE_")) cmd.env->unset(name);
    }
    cmd.env->set("HOME", home().string());
    cmd.env->unset("USERPROFILE");
    cmd.env->unset("XDG_CONFIG_HOME");
    cmd.env->set("PATH", bin().string() + ":" + path_.value_or(cmd.env->get("PATH").value_or("/usr/bin:/bin")));
    cmd.env->set("SYSTEMCTL_STANDIN_DIR", state().string());
    cmd.env->set("SYSTEMCTL_STANDIN_FAIL", systemctl_fail_);
    cmd.env->set("QUILLVANE_RELAY_URL", relay_.daemon_url());
    cmd.env->set("QUILLVANE_UPDATE_ORIGIN", update_origin_);
    if (ca_bundle_) cmd.env->set("CURL_CA_BUNDLE", *ca_bundle_);
    cmd.env->set("QUILLVANE_LOG", "info");
    for (const auto& [name, value] : env_) cmd.env->set(name, value);
    auto result = proc::run_capture(std::move(cmd), input, std::chrono::minutes(2));
    EXPECT_TRUE(result) << (result ? "" : result.error().message());
    return result ? std::move(*result) : proc::CaptureResult{};
  }

  // A bare `quillvane` on a console (a pty made by `script`), fed `input`.
  proc::CaptureResult on_console(std::string_view input) {
    return tool({"-qec", std::string("'") + QV_QUILLVANE_BIN + "'", "/dev/null"}, "script", input);
  }

  // A `quillvane run` started by the test itself, its control endpoint up
  // (and, in relay mode, its relay connection open).
  std::unique_ptr<DaemonProcess> run_daemon(bool local = false) {
    std::vector<std::string> args{"--daemon-id", "qv-service-e2e"};
    if (local) {
      args.emplace_back("--local");
    } else {
      args.insert(args.end(), {"--relay-url", relay_.daemon_url()});
    }
    auto daemon = std::make_unique<DaemonProcess>(args, home(), env_);
    EXPECT_TRUE(eventually([&] { return fs::exists(metadata_path()); })) << daemon->log();
    if (!local) {
      EXPECT_TRUE(relay_.wait_open_daemons(1)) << daemon->log();
    }
    return daemon;
  }

  // A phone in the pairing store, as pairing leaves it.
  void pair_a_phone() {
    auto store = pairing::open_pairing_store(data_dir());
    ASSERT_TRUE(store) << store.error().message();
    auto minted = pairing::mint_device_credential(*store, pairing::ProfileType::Relay, "test phone", std::nullopt);
    ASSERT_TRUE(minted) << minted.error().message();
  }

  test_support::TempDir root_;
  StandinRelay relay_;
  std::string systemctl_fail_ = "all";  // no user manager
  std::string update_origin_ = "https://127.0.0.1:9";  // nothing listens
  std::optional<std::string> ca_bundle_;
  std::optional<std::string> path_;  // PATH after the stand-ins; none: this process's
  // Added to the tool's and the test daemons' environment. A local daemon
  // listens on a port of the system's choosing.
  std::map<std::string, std::string> env_{{"QUILLVANE_DM_LOCAL_PORT", "0"}};
};

}  // namespace qv::service::testing
