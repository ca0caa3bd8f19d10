// A user's home with the stand-in `systemctl` first on PATH and a stand-in
// daemon at a path with a space, for the start-at-login tests.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/env.h"
#include "core/files.h"
#include "json/json.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::service::testing {

// Polls `done` for up to a minute; the bound only stops a broken test.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

class ServiceEnv {
 public:
  ServiceEnv()
      : home_env_("HOME", (root_.path() / "home").string()),
        xdg_env_("XDG_CONFIG_HOME", nullptr),
        path_env_("PATH", (root_.path() / "bin").string() + ":" + core::env_var("PATH").value_or("/usr/bin:/bin")),
        state_env_("SYSTEMCTL_STANDIN_DIR", (root_.path() / "state").string()),
        fail_env_("SYSTEMCTL_STANDIN_FAIL", nullptr),
        report_env_("FAKE_DAEMON_REPORT", report_path().string()) {
    namespace fs = std::filesystem;
    fs::create_directories(root_.path() / "home");
    fs::create_directories(root_.path() / "state");
    fs::create_directories(root_.path() / "bin");
    fs::create_directories(executable().parent_path());
    fs::create_symlink(QV_SYSTEMCTL_STANDIN, root_.path() / "bin" / "systemctl");
    fs::copy_file(QV_FAKE_DAEMON, executable());
  }
  ~ServiceEnv() {
    if (auto pid = daemon_pid()) {
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, nullptr, 0);  // reaps it when it is this test's child; else returns at once
    }
  }

  // Verbs the stand-in fails ("all": no user manager).
  void fail(const char* verbs) { fail_env_.set(verbs); }

  std::filesystem::path executable() const { return root_.path() / "Quill Vane" / "quillvane"; }
  std::filesystem::path data_dir() const { return root_.path() / "home" / ".quillvane"; }
  std::filesystem::path unit_path() const {
    return root_.path() / "home" / ".config" / "systemd" / "user" / "quillvane.service";
  }
  std::filesystem::path report_path() const { return root_.path() / "report.json"; }
  std::string path_value() const { return core::env_var("PATH").value_or(""); }

  // What the stand-in daemon reported about its start, once it did.
  std::optional<json::Json> report() const {
    std::optional<json::Json> found;
    eventually([&] {
      auto text = core::read_file(report_path());
      if (!text) return false;
      found = json::Json::parse(*text);
      return true;
    });
    return found;
  }
  std::optional<pid_t> daemon_pid() const {
    auto text = core::read_file(report_path());
    if (!text) return std::nullopt;
    return static_cast<pid_t>(json::Json::parse(*text)["pid"].get<int>());
  }
  std::string calls() const { return core::read_file(root_.path() / "state" / "calls.log").value_or(""); }

 private:
  test_support::TempDir root_;
  test_support::ScopedEnv home_env_;
  test_support::ScopedEnv xdg_env_;
  test_support::ScopedEnv path_env_;
  test_support::ScopedEnv state_env_;
  test_support::ScopedEnv fail_env_;
  test_support::ScopedEnv report_env_;
};

}  // namespace qv::service::testing
