// Terminals started on real ptys: the user's shell, commands, the limit,
// the stop, the shutdown, and the orderings the start must survive.
#include <gtest/gtest.h>

#include <regex>

#include "core/log_capture.h"
#include "json/writer.h"
#include "platform/process_session.h"
#include "terminal/launch_options.h"
#include "terminal/recent_launches.h"
#include "terminal/shutdown.h"
#include "terminal/terminal_fixture.h"

namespace qv::terminal::testing {
namespace {

// A shell with job control that every test machine has.
std::string test_shell() { return ::access("/bin/bash", X_OK) == 0 ? "/bin/bash" : "/bin/sh"; }

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

class TerminalFlow : public TerminalFixture {};

TEST_F(TerminalFlow, ACommandRunsPrintsExitsAndIsRecorded) {
  start("phone", request("echo-1", "/bin/echo hi"));

  auto started = await_message("phone", "terminal_started", "echo-1");
  ASSERT_TRUE(started);
  EXPECT_EQ(keys_of(*started), (std::vector<std::string>{"t", "session_id", "session"}));
  const Json& session = started->at("session");
  EXPECT_EQ(keys_of(session), (std::vector<std::string>{"kind", "id", "title", "cwd", "command", "source", "created_at",
                                                        "updated_at", "status", "attached", "host_os", "cols", "rows"}));
  EXPECT_EQ(session.at("kind"), "terminal");
  EXPECT_EQ(session.at("id"), "echo-1");
  EXPECT_EQ(session.at("title"), "echo hi");
  EXPECT_EQ(session.at("cwd"), home().string());
  EXPECT_EQ(session.at("command"), "/bin/echo hi");
  EXPECT_EQ(session.at("source"), "manual");
  EXPECT_EQ(session.at("status"), "running");
  EXPECT_EQ(session.at("attached"), true);
  EXPECT_EQ(session.at("host_os"), "linux");
  EXPECT_EQ(session.at("cols"), 80);
  EXPECT_EQ(session.at("rows"), 24);

  auto exit = await_message("phone", "terminal_exit", "echo-1");
  ASSERT_TRUE(exit);
  auto frames = to("phone", "terminal_output", "echo-1");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().at("seq"), 1);
  EXPECT_EQ(output("phone", "echo-1"), "hi\r\n");
  EXPECT_EQ(json::dump(*exit), R"({"t":"terminal_exit","session_id":"echo-1","seq":)" +
                                   std::to_string(frames.back().at("seq").get<int>() + 1) + R"(,"exit_code":0})");

  auto recent = read_recent_terminal_launches(data_dir());
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].command, "/bin/echo hi");
  EXPECT_TRUE(recent[0].args.empty());
  EXPECT_EQ(recent[0].label, "echo hi");
  EXPECT_EQ(recent[0].use_count, 1u);

  // Exited terminals stay listed with their code.
  ASSERT_TRUE(eventually([&] { return list().size() == 1 && list()[0].status == TerminalStatus::Exited; }));
  EXPECT_EQ(list()[0].exit_code, 0);
}

TEST_F(TerminalFlow, TheShellSizesResizesInterruptsAndLosesItsJobsOnStop) {
  ScopedEnv shell("SHELL", test_shell());
  start("phone", request("sh-1"));
  auto started = await_message("phone", "terminal_started", "sh-1");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->at("session").at("command"), nullptr);
  EXPECT_EQ(started->at("session").at("title"), test_shell().substr(test_shell().rfind('/') + 1));

  type("sh-1", "stty size\r");
  EXPECT_TRUE(output_contains("phone", "sh-1", "24 80"));
  run(resize_terminal(terminals(), "sh-1", 100, 30));
  type("sh-1", "stty size\r");
  EXPECT_TRUE(output_contains("phone", "sh-1", "30 100"));
  EXPECT_EQ(list()[0].cols, 100);
  EXPECT_EQ(list()[0].rows, 30);

  // Ctrl-C ends the foreground job; the shell then runs the next line.
  type("sh-1", "echo begin$((2+3)); sleep 4000\r");
  ASSERT_TRUE(output_contains("phone", "sh-1", "begin5"));
  ASSERT_TRUE(eventually([] { return !processes_with_args({"sleep", "4000"}).empty(); }));
  run(interrupt_terminal(terminals(), "sh-1"));
  EXPECT_TRUE(eventually([] { return processes_with_args({"sleep", "4000"}).empty(); }));
  type("sh-1", "echo after$((6*7))\r");
  EXPECT_TRUE(output_contains("phone", "sh-1", "after42"));

  // A background job lives in a process group of its own; the stop ends it too.
  type("sh-1", "sleep 4242 & echo job=$!\r");
  ASSERT_TRUE(output_contains("phone", "sh-1", "job="));
  std::smatch m;
  std::string text;
  ASSERT_TRUE(eventually([&] {
    text = output("phone", "sh-1");
    return std::regex_search(text, m, std::regex("job=([0-9]+)"));
  }));
  const pid_t job = std::stoi(m[1]);
  ASSERT_TRUE(process_alive(job));
  run(stop_terminal(terminals(), {"phone"}, "sh-1"));
  auto stopped = to("phone", "terminal_exit", "sh-1");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(json::dump(stopped[0]), R"({"t":"terminal_exit","session_id":"sh-1","seq":0,"reason":"stopped"})");
  EXPECT_TRUE(eventually([&] { return !process_alive(job); }));
  EXPECT_TRUE(eventually([] { return processes_with_args({"sleep", "4242"}).empty(); }));
  EXPECT_TRUE(list().empty());
}

TEST_F(TerminalFlow, TheSixthLiveTerminalIsRefusedAndExitedOnesDoNotCount) {
  for (int i = 0; i < 4; ++i) start_argv("phone", "s" + std::to_string(i), {"sleep", "4100"});
  start_argv("phone", "done", {"/bin/true"});
  ASSERT_TRUE(await_message("phone", "terminal_exit", "done"));
  start_argv("phone", "s4", {"sleep", "4100"});
  ASSERT_EQ(to("phone", "terminal_started").size(), 6u);

  core::log::LogCapture logs("warn");
  // The limit is checked before the folder.
  TerminalStartRequest bad_folder = request("s5", "sleep 4100");
  bad_folder.cwd = "/nonexistent-folder";
  start("phone", bad_folder);
  auto refused = await_message("phone", "terminal_error", "s5");
  ASSERT_TRUE(refused);
  EXPECT_EQ(json::dump(*refused),
            R"({"t":"terminal_error","code":"too_many_sessions","message":"max 5 concurrent terminals reached","session_id":"s5"})");
  EXPECT_TRUE(logs.contains("terminal error"));
  EXPECT_TRUE(logs.contains("code=too_many_sessions"));

  // A start for an existing id is answered even at the limit, and starts nothing.
  start_argv("tablet", "s0", {"sleep", "4999"});
  auto reack = await_message("tablet", "terminal_started", "s0");
  ASSERT_TRUE(reack);
  EXPECT_EQ(reack->at("session").at("command"), "sleep");
  EXPECT_FALSE(reack->contains("replay_from_seq"));
  EXPECT_TRUE(logs.contains("terminal_start for existing session; re-acked"));
  EXPECT_TRUE(processes_with_args({"sleep", "4999"}).empty());
  EXPECT_EQ(processes_with_args({"sleep", "4100"}).size(), 5u);
}

TEST_F(TerminalFlow, FailedStartsAreAnsweredWithTheirCodes) {
  struct Case {
    std::optional<std::string> id;
    std::string cwd;
    std::optional<std::string> command;
    std::string code;
    std::string message_start;
  };
  std::ofstream(home() / "file") << "x";
  const std::string h = home().string();
  const std::vector<Case> cases = {
      {"e1", "", "/bin/true", "invalid_cwd", "cwd is required"},
      {"e2", h + "/file", "", "invalid_cwd", h + "/file is not a directory"},  // folder before command
      {"e3", h, "   ", "spawn_failed", "empty command"},
      {"e4", h, "no-such-program-qv --x", "command_not_found", "failed to spawn no-such-program-qv --x in " + h},
      {"e5", h, "/nonexistent/bin/tool", "command_not_found", "failed to spawn /nonexistent/bin/tool in " + h},
  };
  for (const auto& c : cases) {
    TerminalStartRequest r = request(c.id, c.command);
    r.cwd = c.cwd;
    start("phone", r);
    auto error = first("phone", "terminal_error", *c.id);
    ASSERT_TRUE(error) << *c.id;
    EXPECT_EQ(error->at("code"), c.code) << *c.id;
    EXPECT_TRUE(error->at("message").get<std::string>().starts_with(c.message_start)) << error->dump();
    if (c.code == "command_not_found") {
      EXPECT_TRUE(error->at("message").get<std::string>().ends_with("No such file or directory (os error 2)"));
    }
  }
  EXPECT_TRUE(list().empty());
  EXPECT_TRUE(read_recent_terminal_launches(data_dir()).empty());
}

TEST_F(TerminalFlow, ExitCodesAndTheChildsEnvironment) {
  start_argv("phone", "sig", {"/bin/sh", "-c", "kill -TERM $$"});
  auto killed = await_message("phone", "terminal_exit", "sig");
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->at("exit_code"), 128 + 15);
  EXPECT_FALSE(killed->contains("signal"));

  ScopedEnv term("TERM", "dumb");
  ScopedEnv mine("QV_TERMINAL_TEST_VAR", "kept");
  start_argv("phone", "env", {"/bin/sh", "-c", "echo $TERM:$COLORTERM:$QV_TERMINAL_TEST_VAR:$(pwd); exit 3"});
  auto exit = await_message("phone", "terminal_exit", "env");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->at("exit_code"), 3);
  EXPECT_EQ(output("phone", "env"), "xterm-256color:truecolor:kept:" + home().string() + "\r\n");

  // Zero sizes become 1 × 1.
  TerminalStartRequest tiny = request("tiny", "stty size");
  tiny.cols = 0;
  tiny.rows = 0;
  tiny.source = protocol::TerminalSource::Recent;
  start("phone", tiny);
  ASSERT_TRUE(await_message("phone", "terminal_exit", "tiny"));
  EXPECT_EQ(output("phone", "tiny"), "1 1\r\n");
  auto started = first("phone", "terminal_started", "tiny");
  EXPECT_EQ(started->at("session").at("cols"), 1);
  EXPECT_EQ(started->at("session").at("source"), "recent");
}

TEST_F(TerminalFlow, AStrayProcessHoldingThePtyDoesNotKeepTheExitBackAndTheStopEndsIt) {
  // The shell exits at once; its background sleep, deaf to the hang-up,
  // keeps the pty's other side open.
  start_argv("phone", "stray", {"/bin/sh", "-c", "trap '' HUP; sleep 4300 & echo started; exit 7"});
  auto exit = await_message("phone", "terminal_exit", "stray");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->at("exit_code"), 7);
  EXPECT_NE(output("phone", "stray").find("started"), std::string::npos);
  ASSERT_EQ(processes_with_args({"sleep", "4300"}).size(), 1u);
  run(stop_terminal(terminals(), {"phone"}, "stray"));
  EXPECT_TRUE(eventually([] { return processes_with_args({"sleep", "4300"}).empty(); }));
}

TEST_F(TerminalFlow, ShutdownEndsEveryTerminalAndEverythingTheyStarted) {
  ScopedEnv shell("SHELL", test_shell());
  for (std::string id : {"a", "b", "c"}) {
    start("phone", request(id));
    type(id, "sleep 4400 & sleep 4401\r");
  }
  ASSERT_TRUE(eventually([] {
    return processes_with_args({"sleep", "4400"}).size() == 3 && processes_with_args({"sleep", "4401"}).size() == 3;
  }));
  const std::size_t before = to("phone", "terminal_exit").size();
  run(shutdown_all_terminals(terminals()));
  EXPECT_TRUE(eventually([] { return processes_with_args({"sleep", "4400"}).empty(); }));
  EXPECT_TRUE(eventually([] { return processes_with_args({"sleep", "4401"}).empty(); }));
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(to("phone", "terminal_exit").size(), before);  // no client is told
}

// The checks and the insert are separate critical sections; a start that
// loses the id or the last slot to another start shuts its own terminal down.
TEST_F(TerminalFlow, AStartThatLosesTheIdReacknowledgesTheWinner) {
  bool raced = false;
  tunables.hooks.before_register = [&](const std::string& id) -> async::Task<void> {
    if (raced) co_return;
    raced = true;
    // Named, not braced in the awaited call: g++ 12 destroys such a temporary twice.
    const outbound::ClientConnection tablet{"tablet"};
    co_await start_terminal(terminals(), request(id, "sleep 4501"), tablet);
  };
  start_argv("phone", "same", {"sleep", "4500"});
  auto mine = first("phone", "terminal_started", "same");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->at("session").at("command"), "sleep 4501");
  EXPECT_EQ(list().size(), 1u);
  EXPECT_TRUE(eventually([] { return processes_with_args({"sleep", "4500"}).empty(); }));
  EXPECT_EQ(processes_with_args({"sleep", "4501"}).size(), 1u);
  // The re-acknowledged terminal's output now goes to the loser's client.
  EXPECT_EQ(run([&]() -> async::Task<std::string> {
              auto guard = co_await terminals().registry->mutex.lock();
              co_return terminals().registry->map.at("same").attach_slot->with([](outbound::ClientConnection& s) { return s.client_id; });
            }()),
            "phone");
}

TEST_F(TerminalFlow, AStartThatLosesTheLastSlotIsRefused) {
  bool raced = false;
  tunables.hooks.before_register = [&](const std::string&) -> async::Task<void> {
    if (raced) co_return;
    raced = true;
    const outbound::ClientConnection tablet{"tablet"};
    for (int i = 0; i < 5; ++i) co_await start_terminal(terminals(), request("other" + std::to_string(i), "sleep 4601"), tablet);
  };
  start_argv("phone", "late", {"sleep", "4600"});
  auto refused = first("phone", "terminal_error", "late");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->at("code"), "too_many_sessions");
  EXPECT_FALSE(first("phone", "terminal_started"));
  EXPECT_EQ(list().size(), 5u);
  EXPECT_TRUE(eventually([] { return processes_with_args({"sleep", "4600"}).empty(); }));
}

TEST_F(TerminalFlow, ATaskThatCannotBeCreatedEndsTheStartCleanly) {
  for (std::string failing : {"reader", "waiter", "writer", "pump"}) {
    tunables.hooks.before_task = [failing](std::string_view task) {
      if (task == failing) throw std::runtime_error("no more tasks");
    };
    manager.reset();  // a manager with these tunables
    const std::string id = "fail-" + failing;
    start_argv("phone", id, {"sleep", "4700"});
    auto error = first("phone", "terminal_error", id);
    ASSERT_TRUE(error) << failing;
    EXPECT_EQ(error->at("code"), "internal_error");
    EXPECT_EQ(error->at("message"), "terminal task failed to start: no more tasks");
    EXPECT_TRUE(list().empty());
    EXPECT_TRUE(eventually([] { return processes_with_args({"sleep", "4700"}).empty(); })) << failing;
    run(shutdown_all_terminals(terminals()));
  }
  EXPECT_TRUE(read_recent_terminal_launches(data_dir()).empty());
}

TEST_F(TerminalFlow, LaunchOptionsFollowPathAndRecentLaunches) {
  TempDir bin;
  ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  send_terminal_launch_options(terminals(), {"phone"});
  auto options = first("phone", "terminal_launch_options");
  ASSERT_TRUE(options);
  EXPECT_EQ(json::dump(options->at("options")),
            R"([{"id":"shell","label":"Shell","command":null,"args":[],"working_dir_mode":"selected",)"
            R"("source":"shell","platform":["linux"],"available":true}])");

  const auto aider = bin.path() / "aider";
  std::ofstream(aider) << "#!/bin/sh\necho aider-ran\n";
  ::chmod(aider.c_str(), 0755);
  send_terminal_launch_options(terminals(), {"phone"});
  EXPECT_EQ(to("phone", "terminal_launch_options")[1].at("options").size(), 1u);  // cached
  send_rescanned_terminal_launch_options(terminals(), {"phone"});
  auto rescanned = to("phone", "terminal_launch_options")[2].at("options");
  ASSERT_EQ(rescanned.size(), 2u);
  EXPECT_EQ(rescanned[1].at("id"), "aider");

  // Starting the offered command marks that option as used.
  TerminalStartRequest offered = request("ai", aider.string());
  offered.source = protocol::TerminalSource::Discovered;
  start("phone", offered);
  ASSERT_TRUE(await_message("phone", "terminal_exit", "ai"));
  send_terminal_launch_options(terminals(), {"phone"});
  auto used = to("phone", "terminal_launch_options")[3].at("options");
  ASSERT_EQ(used.size(), 2u);
  EXPECT_EQ(used[1].at("id"), "aider");
  EXPECT_EQ(used[1].at("source"), "recent");
  EXPECT_EQ(used[1].at("use_count"), 1);
}

TEST_F(TerminalFlow, ACorruptPreferencesFileIsNeitherReadNorOverwritten) {
  std::filesystem::create_directories(data_dir());
  const std::string corrupt = "{\"recent_terminal_launches\": [";
  std::ofstream(data_dir() / "preferences.json") << corrupt;
  start_argv("phone", "p", {"/bin/true"});
  ASSERT_TRUE(await_message("phone", "terminal_exit", "p"));
  std::ifstream in(data_dir() / "preferences.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), corrupt);
  send_terminal_launch_options(terminals(), {"phone"});
  auto options = first("phone", "terminal_launch_options");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->at("options")[0].at("id"), "shell");
}

}  // namespace
}  // namespace qv::terminal::testing
