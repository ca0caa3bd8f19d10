#include "service/stop_sequence.h"

#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>

#include "control/fake_daemon.h"
#include "control/local_ipc_metadata.h"
#include "control/messages.h"
#include "core/time.h"
#include "proc/spawn.h"
#include "service/daemon_query.h"
#include "service/process_tools.h"
#include "service/service_env.h"
#include "support/temp_dir.h"

namespace qv::service {
namespace {

using namespace std::chrono_literals;
using control::testing::FakeDaemon;
using control::testing::pause_for;
using control::testing::send_line;
using testing::eventually;

// Short limits: the outcomes, not the durations, are under test.
const StopPolicy kPolicy{.ack_limit = 1s, .exit_limit = 2s, .poll = 50ms};

// `sh run` in a folder of its own: a process whose first argument is "run",
// as `quillvane run` has; killed and reaped at the end.
class RunProcess {
 public:
  RunProcess() {
    std::ofstream(dir_.path() / "run") << "while :; do sleep 1; done\n";
    auto spawned = proc::spawn_process(proc::Command{.argv = {"/bin/sh", "run"},
                                                     .cwd = dir_.path().string(),
                                                     .in = proc::Stdio::null,
                                                     .out = proc::Stdio::null,
                                                     .err = proc::Stdio::null});
    if (spawned) pid_ = spawned->pid;
  }
  ~RunProcess() {
    ::kill(pid_, SIGKILL);
    proc::wait_blocking(pid_);
  }
  pid_t pid() const { return pid_; }
  // Dead once killed, though not reaped until the end.
  bool alive() const { return is_process_alive(pid_); }

 private:
  test_support::TempDir dir_;
  pid_t pid_ = -1;
};

class StopSequence : public ::testing::Test {
 protected:
  std::filesystem::path metadata_path() const { return dir_.path() / "local_ipc.json"; }

  // Points the file at `pid`, keeping the fake daemon's address and token.
  void record_pid(pid_t pid, std::string created_at) {
    auto metadata = control::read_local_ipc_metadata(metadata_path());
    ASSERT_TRUE(metadata);
    metadata->pid = static_cast<std::uint32_t>(pid);
    metadata->created_at = std::move(created_at);
    ASSERT_TRUE(control::write_local_ipc_metadata(metadata_path(), *metadata));
  }

  test_support::TempDir dir_;
};

std::string now_text() { return core::now_rfc3339(); }
std::string hour_ago_text() { return core::format_rfc3339(core::SysTime(std::chrono::system_clock::now() - 1h)); }

TEST_F(StopSequence, NoRecordMeansNotRunning) {
  EXPECT_EQ(wait_for_shutdown_ack(std::nullopt, kPolicy), StopOutcome(NotRunning{}));
  EXPECT_EQ(wait_for_shutdown_ack(metadata_path(), kPolicy), StopOutcome(NotRunning{}));
  core::write_file(metadata_path(), "{not json");
  EXPECT_EQ(wait_for_shutdown_ack(metadata_path(), kPolicy), StopOutcome(NotRunning{}));
}

TEST_F(StopSequence, AnAcknowledgementOrACloseIsAGracefulStop) {
  for (bool ack : {true, false}) {
    SCOPED_TRACE(ack);
    std::vector<control::testing::Step> script;
    if (ack) script.push_back(send_line(R"({"event":"shutdown_ack"})"));
    FakeDaemon daemon(metadata_path(), script);
    ASSERT_TRUE(daemon.bound());
    EXPECT_EQ(wait_for_shutdown_ack(metadata_path(), kPolicy), StopOutcome(Stopped{}));
    auto received = daemon.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1], R"({"cmd":"shutdown"})");
  }
}

TEST_F(StopSequence, AnUnansweringDaemonIsKilled) {
  RunProcess process;
  FakeDaemon daemon(metadata_path(), {pause_for(10s)});
  ASSERT_TRUE(daemon.bound());
  record_pid(process.pid(), now_text());
  EXPECT_EQ(wait_for_shutdown_ack(metadata_path(), kPolicy), StopOutcome(ForceStopped{process.pid()}));
  EXPECT_FALSE(process.alive());
}

TEST_F(StopSequence, ADaemonLingeringAfterItsAcknowledgementIsKilled) {
  RunProcess process;
  FakeDaemon daemon(metadata_path(), {send_line(R"({"event":"shutdown_ack"})"), pause_for(10s)});
  ASSERT_TRUE(daemon.bound());
  record_pid(process.pid(), now_text());
  EXPECT_EQ(wait_for_shutdown_ack(metadata_path(), kPolicy), StopOutcome(ForceStopped{process.pid()}));
  EXPECT_FALSE(process.alive());
}

TEST_F(StopSequence, ADaemonOutlivingTheKillIsReportedStillRunning) {
  RunProcess process;
  FakeDaemon daemon(metadata_path(), {pause_for(10s)});
  ASSERT_TRUE(daemon.bound());
  record_pid(process.pid(), now_text());
  auto policy = kPolicy;
  policy.kill_tree = [](pid_t) { return false; };  // the kill does not take
  EXPECT_EQ(wait_for_shutdown_ack(metadata_path(), policy), StopOutcome(StillRunning{process.pid()}));
  EXPECT_TRUE(process.alive());
}

TEST_F(StopSequence, AStaleRecordKillsNothing) {
  // Started after the record was written: the pid now names another process.
  {
    RunProcess process;
    FakeDaemon daemon(metadata_path(), {pause_for(10s)});
    ASSERT_TRUE(daemon.bound());
    record_pid(process.pid(), hour_ago_text());
    EXPECT_EQ(wait_for_shutdown_ack(metadata_path(), kPolicy), StopOutcome(NotRunning{}));
    EXPECT_TRUE(process.alive());
  }
  // Nothing listens, and the pid is a live process that is no daemon.
  {
    FakeDaemon daemon(metadata_path(), {});
    ASSERT_TRUE(daemon.bound());
  }
  record_pid(::getpid(), now_text());
  EXPECT_EQ(wait_for_shutdown_ack(metadata_path(), kPolicy), StopOutcome(NotRunning{}));
}

TEST_F(StopSequence, StatusQueryReadsPastOtherLinesToTheStatusEvent) {
  protocol::wire_event::Status status{.version = "0.1.144", .mode = "relay", .pid = 77, .uptime_secs = 5,
                                      .relay_connected = true, .relay_host = "relay.example", .paired_phones = {2}};
  FakeDaemon daemon(metadata_path(), {send_line("not json"), send_line(R"({"event":"shutdown_ack"})"),
                                      send_line("  " + control::serialize_wire_event(status) + "  ")});
  ASSERT_TRUE(daemon.bound());
  auto got = query_daemon_status(metadata_path(), 3s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->mode, "relay");
  EXPECT_EQ(got->pid, 77u);
  EXPECT_EQ(got->relay_host, "relay.example");
  EXPECT_EQ(got->paired_phones.value, 2u);
  ASSERT_EQ(daemon.received().size(), 2u);
  EXPECT_EQ(daemon.received()[1], R"({"cmd":"status"})");
}

TEST_F(StopSequence, StatusQueryGivesNothingWithoutAnAnswer) {
  EXPECT_EQ(query_daemon_status(metadata_path(), 1s), std::nullopt);  // no file
  {
    FakeDaemon closing(metadata_path(), {});
    EXPECT_EQ(query_daemon_status(metadata_path(), 3s), std::nullopt);
  }
  FakeDaemon silent(metadata_path(), {pause_for(5s)});
  EXPECT_EQ(query_daemon_status(metadata_path(), 1s), std::nullopt);
}

}  // namespace
}  // namespace qv::service
