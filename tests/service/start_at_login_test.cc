#include "service/start_at_login.h"

#include <pthread.h>
#include <signal.h>

#include <cstdint>

#include <gtest/gtest.h>

#include "service/process_tools.h"
#include "service/service_env.h"
#include "service/systemd_unit.h"

namespace qv::service {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::ServiceEnv;

TEST(StartAtLogin, ServiceIsInstalledStartedStoppedAndRemoved) {
  ServiceEnv env;
  auto started = install_and_start(env.executable(), false, {"--token", "a b$1%x"}, env.data_dir());
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(std::holds_alternative<StartedService>(*started));
  EXPECT_EQ(std::get<StartedService>(*started).label, "systemd user service");
  EXPECT_EQ(env.calls(),
            "[\"--user\", \"daemon-reload\"]\n"
            "[\"--user\", \"enable\", \"quillvane.service\"]\n"
            "[\"--user\", \"start\", \"quillvane.service\"]\n");
  // The unit holds the daemon's token.
  EXPECT_EQ(fs::status(env.unit_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto report = env.report();
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["argv"], json::Json({"run", "--token", "a b$1%x"}));
  EXPECT_EQ((*report)["path"], env.path_value());
  auto pid = static_cast<pid_t>((*report)["pid"].get<int>());

  auto status = service_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->label, "systemd user service");
  EXPECT_TRUE(status->enabled);

  auto stopped = stop_service();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, "systemd user service");
  EXPECT_TRUE(eventually([&] { return !is_process_alive(pid); }));
  ASSERT_TRUE(service_status());
  EXPECT_FALSE(service_status()->enabled);
  // A disabled unit is left alone.
  auto again = stop_service();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::nullopt);

  auto removed = uninstall_service();
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, "systemd user service");
  EXPECT_FALSE(fs::exists(env.unit_path()));
  EXPECT_EQ(service_status(), std::nullopt);
  auto none = uninstall_service();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

// A signal ignored by this whole process, and one blocked on this thread,
// while it lives: as a `start` run under nohup has them.
class InheritedSignals {
 public:
  InheritedSignals() {
    ::sigaction(SIGHUP, nullptr, &saved_hup_);
    ::signal(SIGHUP, SIG_IGN);
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &usr2, &saved_mask_);
  }
  ~InheritedSignals() {
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    ::sigaction(SIGHUP, &saved_hup_, nullptr);
  }
  InheritedSignals(const InheritedSignals&) = delete;
  InheritedSignals& operator=(const InheritedSignals&) = delete;

 private:
  struct sigaction saved_hup_{};
  sigset_t saved_mask_{};
};

std::uint64_t signal_bit(int sig) { return std::uint64_t{1} << (sig - 1); }

TEST(StartAtLogin, WithoutAUserManagerTheDaemonStartsDetached) {
  ServiceEnv env;
  env.fail("all");
  fs::create_directories(env.data_dir());
  core::write_file(env.data_dir() / "daemon.log", "earlier run\n");

  std::expected<StartedDaemon, std::string> started;
  {
    InheritedSignals inherited;
    started = install_and_start(env.executable(), true, {"--daemon-id", "x y"}, env.data_dir());
  }
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(std::holds_alternative<StartedDetached>(*started));
  auto pid = std::get<StartedDetached>(*started).pid;

  auto report = env.report();
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["pid"], pid);
  EXPECT_EQ((*report)["argv"], json::Json({"run", "--local", "--daemon-id", "x y"}));
  EXPECT_EQ((*report)["sid"], pid) << "leads its own session";
  EXPECT_EQ((*report)["stdin"], "/dev/null");
  EXPECT_EQ((*report)["sig_ignored"].get<std::uint64_t>() & signal_bit(SIGHUP), 0u) << "hangups reach it again";
  EXPECT_EQ((*report)["sig_blocked"].get<std::uint64_t>() & signal_bit(SIGUSR2), 0u);
  EXPECT_TRUE(eventually([&] {
    auto log = core::read_file(env.data_dir() / "daemon.log").value_or("");
    return log.find("fake daemon up") != std::string::npos && log.find("fake daemon stderr") != std::string::npos;
  }));
  EXPECT_EQ(core::read_file(env.data_dir() / "daemon.log")->rfind("earlier run\n", 0), 0u) << "appended";
  EXPECT_FALSE(fs::exists(env.unit_path()));
  EXPECT_EQ(service_status(), std::nullopt);
}

TEST(StartAtLogin, FailedStepsRollBackBeforeTheDetachedStart) {
  struct Case {
    const char* failing;
    bool unit_left;  // disabled
  };
  // A failed enable removes the unit; a failed start leaves it, disabled.
  for (auto c : {Case{"enable", false}, Case{"start", true}}) {
    SCOPED_TRACE(c.failing);
    ServiceEnv env;
    env.fail(c.failing);
    auto started = install_and_start(env.executable(), false, {}, env.data_dir());
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(std::holds_alternative<StartedDetached>(*started));
    EXPECT_TRUE(env.report());
    EXPECT_EQ(fs::exists(env.unit_path()), c.unit_left);
    auto status = service_status();
    EXPECT_EQ(status.has_value(), c.unit_left);
    if (status) {
      EXPECT_FALSE(status->enabled);
    }
  }
}

TEST(StartAtLogin, FailuresAreReported) {
  ServiceEnv env;
  env.fail("all");
  auto started = install_and_start(env.executable(), false, {}, std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "home directory unavailable");
  EXPECT_EQ(daemon_log_path(std::nullopt), std::nullopt);
  EXPECT_EQ(daemon_log_path(fs::path("/d")), fs::path("/d/daemon.log"));

  env.fail("");
  ASSERT_TRUE(install_and_start(env.executable(), false, {}, env.data_dir()));
  env.fail("disable");
  auto stopped = stop_service();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "`systemctl --user disable quillvane.service` exited with exit code: 1");
  auto removed = uninstall_service();
  ASSERT_FALSE(removed);
  EXPECT_TRUE(fs::exists(env.unit_path()));
}

}  // namespace
}  // namespace qv::service
