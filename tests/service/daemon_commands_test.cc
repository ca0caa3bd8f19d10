// The built program's start, stop, status and uninstall against the stand-in
// relay: a real `quillvane run` in the background, started detached (the
// stand-in `systemctl` failing as without a user manager) or as the stand-in's
// user service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <regex>

#include <gtest/gtest.h>

#include "core/fd.h"
#include "core/time.h"
#include "json/json.h"
#include "proc/spawn.h"
#include "service/tool_fixture.h"

namespace qv::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using DaemonCommands = testing::ToolFixture;

std::string session_of(pid_t pid) {
  auto stat = core::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, ppid, pgrp, session;
  fields >> state >> ppid >> pgrp >> session;
  return session;
}

TEST_F(DaemonCommands, WithoutADaemonStatusAndStopSaySo) {
  auto status = tool({"status"});
  EXPECT_EQ(status.status.code, 0) << status.err;
  EXPECT_EQ(status.out,
            "QuillVane v0.1.144\n"
            "  Daemon     not running\n"
            "  Relay      " + relay_.daemon_url() + "\n"
            "  Phones     none paired\n"
            "  Autostart  not installed\n"
            "\n"
            "Start it with `quillvane start` (or just `quillvane`).\n");

  auto report = tool({"status", "--json"});
  EXPECT_EQ(report.status.code, 0) << report.err;
  EXPECT_EQ(json::Json::parse(report.out), json::Json::parse(R"({"running": false, "version": "0.1.144",
      "paired_phones": 0, "effective_relay_url": ")" + relay_.daemon_url() + R"(",
      "relay_url_is_default": false, "config_source": "defaults"})"));

  auto stop = tool({"stop"});
  EXPECT_EQ(stop.status.code, 0) << stop.err;
  EXPECT_EQ(stop.out, "QuillVane daemon is not running.\n");
}

TEST_F(DaemonCommands, DetachedDaemonStartsAnswersAndStops) {
  auto start = tool({"start"});
  ASSERT_EQ(start.status.code, 0) << start.out << start.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(start.out, m, std::regex(R"(started in the background \(pid (\d+)\)\.)")))
      << start.out;
  const pid_t pid = std::stoi(m[1]);
  EXPECT_NE(start.out.find("warning: quillvane won't auto-start after reboot — run `quillvane start` again after "
                           "login.\nDaemon is up.\nNo phone paired yet — run `quillvane pair` to connect your "
                           "phone.\n\nQuillVane v0.1.144\n  Daemon     running (pid " +
                           std::to_string(pid) + ", relay mode, up "),
            std::string::npos)
      << start.out;
  EXPECT_EQ(recorded_pid(), pid);
  EXPECT_EQ(session_of(pid), std::to_string(pid)) << "leads its own session";
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/1"), data_dir() / "daemon.log");
  EXPECT_TRUE(eventually([&] { return !core::read_file(data_dir() / "daemon.log").value_or("").empty(); }));

  auto local = tool({"start", "--local"});
  EXPECT_EQ(local.status.code, 1);
  EXPECT_EQ(local.err,
            "The running daemon is in relay mode, but you asked for local mode.\n"
            "Run `quillvane stop` first, then `quillvane start --local`.\n");

  auto stop = tool({"stop"});
  EXPECT_EQ(stop.status.code, 0) << stop.err;
  EXPECT_EQ(stop.out, "Stopped the running daemon.\n");
  EXPECT_FALSE(is_process_alive(pid));
  EXPECT_FALSE(fs::exists(metadata_path()));
}

TEST_F(DaemonCommands, StartWhileRunningKeepsTheDaemonAndShowsItsStatus) {
  pair_a_phone();
  auto daemon = run_daemon();
  // The forwarded options do not matter to a daemon that already runs.
  auto start = tool({"start", "--token", "ignored"});
  EXPECT_EQ(start.status.code, 0) << start.err;
  EXPECT_TRUE(start.out.starts_with("QuillVane daemon is already running.\n\nQuillVane v0.1.144\n"
                                    "  Daemon     running (pid " +
                                    std::to_string(daemon->pid()) + ", relay mode, up "))
      << start.out;
  EXPECT_NE(start.out.find("  Phones     1 paired\n  Autostart  not installed\n"), std::string::npos) << start.out;
  EXPECT_EQ(recorded_pid(), daemon->pid());
  EXPECT_FALSE(fs::exists(data_dir() / "daemon.log")) << "nothing else was started";

  // A bare `quillvane` with a phone paired only shows where things stand.
  auto onboarding = on_console("");
  EXPECT_EQ(onboarding.status.code, 0) << onboarding.out;
  EXPECT_TRUE(onboarding.out.starts_with("QuillVane v0.1.144\r\n  Daemon     running (pid " +
                                         std::to_string(daemon->pid()) + ", relay mode, up "))
      << onboarding.out;
  EXPECT_TRUE(onboarding.out.ends_with(
      "  Phones     1 paired\r\n  Autostart  not installed\r\n"
      "Pair another phone: `quillvane pair` · Stop: `quillvane stop` · Help: `quillvane --help`\r\n"))
      << onboarding.out;
  EXPECT_EQ(onboarding.out.find("Welcome"), std::string::npos);
}

TEST_F(DaemonCommands, ADaemonThatEndsAtStartUpIsReportedAtOnce) {
  struct Case {
    std::string name;
    bool as_service;
    std::string config;  // config.json's text; empty: none
    std::vector<std::string> args;
    std::string shown;  // what of the daemon's own failure is shown
  };
  const std::string log = (data_dir() / "daemon.log").string();
  const std::vector<Case> cases{
      {"unreadable config", false, "{", {"start"},
       "Its last lines in " + log + ":\n  error: failed to parse config " + (data_dir() / "config.json").string()},
      {"relay URL scheme", false, "", {"start", "--relay-url", "http://127.0.0.1:9/ws/daemon"},
       "Its last lines in " + log + ":\n  error: unsupported relay URL scheme \"http\""},
      {"user service", true, "{", {"start"}, "Check its log: `journalctl --user -u quillvane`.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(data_dir());
    fs::remove(data_dir() / "config.json");
    if (!c.config.empty()) std::ofstream(data_dir() / "config.json") << c.config;
    // An earlier run's output is not this one's.
    std::ofstream(data_dir() / "daemon.log", std::ios::app) << "an earlier run's last words\n";
    systemctl_fail_ = c.as_service ? "" : "all";

    auto start = tool(c.args);
    EXPECT_EQ(start.status.code, 1) << start.out;
    EXPECT_EQ(start.out.find("Daemon is up."), std::string::npos) << start.out;
    EXPECT_TRUE(start.err.starts_with("error: the daemon exited during start-up.\n")) << start.err;
    EXPECT_NE(start.err.find(c.shown), std::string::npos) << start.err;
    EXPECT_EQ(start.err.find("earlier run"), std::string::npos) << start.err;
  }
}

TEST_F(DaemonCommands, ADaemonThatNeverAnswersFailsTheStart) {
  // A listener that takes connections and never says a word, named by the
  // metadata file: the daemon's control endpoint cannot take over from it,
  // and the tool's probes get no status.
  core::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 64), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_TRUE(control::write_local_ipc_metadata(metadata_path(), {.host = "127.0.0.1",
                                                                  .port = ntohs(addr.sin_port),
                                                                  .token = std::string(43, 'a'),
                                                                  .pid = 0,
                                                                  .created_at = "2030-01-01T00:00:00Z"}));

  auto start = tool({"start"});
  EXPECT_EQ(start.status.code, 1) << start.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(start.out, m, std::regex(R"(started in the background \(pid (\d+)\)\.)")))
      << start.out;
  const pid_t pid = std::stoi(m[1]);
  EXPECT_EQ(start.out.find("Daemon is up."), std::string::npos) << start.out;
  EXPECT_EQ(start.err, "error: the daemon did not become ready within 10s.\n"
                       "Check the log: " + (data_dir() / "daemon.log").string() +
                       " (service installs: `journalctl --user -u quillvane` / Console.app / Task Scheduler "
                       "history).\n");
  EXPECT_TRUE(is_process_alive(pid)) << "nothing is undone";
  kill_process_tree(pid);
}

TEST_F(DaemonCommands, PairingFailsAtOnceWhileTheRelayIsUnreachable) {
  // Nothing listens there: the daemon keeps failing to connect.
  env_["QUILLVANE_RELAY_URL"] = "ws://127.0.0.1:9/ws/daemon";
  // Onboarding is about the phone: a pairing that failed fails it.
  auto onboarding = on_console("\n");
  EXPECT_EQ(onboarding.status.code, 1) << onboarding.out;
  EXPECT_NE(onboarding.out.find("Daemon is up.\r\n\r\nNo phone paired yet — let's connect yours.\r\n"
                                "pairing failed: the daemon can't reach the relay\r\n"
                                "Pairing didn't complete — run `quillvane pair` to try again.\r\n"),
            std::string::npos)
      << onboarding.out;
  EXPECT_NE(onboarding.out.find("  Relay      disconnected (retrying)\r\n"), std::string::npos) << onboarding.out;

  auto pair = tool({"pair"});
  EXPECT_EQ(pair.status.code, 1);
  EXPECT_EQ(pair.out, "");
  EXPECT_EQ(pair.err, "pairing failed: the daemon can't reach the relay\n");
}

// A port nothing listens on now, for the daemon to bind a moment later.
// Drawn from below the kernel's range for outgoing connections, so that no
// connection another test opens meanwhile can be given it.
std::uint16_t free_port() {
  int outgoing_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> outgoing_low;
  constexpr int kFloor = 10000;
  std::random_device seed;
  std::uniform_int_distribution<int> pick(kFloor, std::max(outgoing_low, kFloor + 1000) - 1);
  for (;;) {
    const auto port = static_cast<std::uint16_t>(pick(seed));
    core::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return port;
  }
}

// The README's indented block that holds `needle`, without its indentation.
std::string readme_block_with(std::string_view needle) {
  std::istringstream in(core::read_file(std::string(QV_SOURCE_DIR) + "/README.md").value_or(""));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  auto indented = [&](std::size_t i) { return lines[i].starts_with("    "); };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!indented(i) || lines[i].find(needle) == std::string::npos) continue;
    std::size_t first = i;
    while (first > 0 && indented(first - 1)) --first;
    std::string block;
    for (std::size_t j = first; j < lines.size() && indented(j); ++j) block += lines[j].substr(4) + "\n";
    return block;
  }
  return {};
}

// The README's recipe for a script's own credential, run as written against
// a running local daemon. A mint beside the daemon is refused (the daemon
// would write over it at its next save); stop, mint, start gives a
// credential the daemon takes.
TEST_F(DaemonCommands, TheReadmeMintRecipeGivesACredentialTheDaemonTakes) {
  const std::uint16_t port = free_port();
  env_["QUILLVANE_DM_LOCAL_PORT"] = std::to_string(port);
  fs::create_symlink(QV_QUILLVANE_BIN, bin() / "quillvane");
  auto start = tool({"start", "--local"});
  ASSERT_EQ(start.status.code, 0) << start.out << start.err;
  const auto pid = recorded_pid();
  ASSERT_TRUE(pid);

  const fs::path store = data_dir() / "pairings.json";
  const std::string before = core::read_file(store).value_or("(none)");
  auto beside = tool({"mint-pairing", "--path", store.string(), "--device-name", "scripts"});
  EXPECT_EQ(beside.status.code, 1);
  EXPECT_EQ(beside.out, "");
  EXPECT_EQ(beside.err, "error: a QuillVane daemon is running with this data directory (pid " + std::to_string(*pid) +
                            ") and would drop the new device; run `quillvane stop`, mint, then start it again\n");
  EXPECT_EQ(core::read_file(store).value_or("(none)"), before);

  std::string recipe = readme_block_with("quillvane mint-pairing");
  ASSERT_NE(recipe.find("quillvane stop\n"), std::string::npos) << recipe;
  recipe = std::regex_replace(recipe, std::regex("127\\.0\\.0\\.1:7780"), "127.0.0.1:" + std::to_string(port));
  auto ran = tool({"-euo", "pipefail", "-c", recipe}, "/bin/bash");
  ASSERT_EQ(ran.status.code, 0) << recipe << ran.out << ran.err;
  // The last thing printed is curl's: the agent listing, not a refusal.
  EXPECT_TRUE(ran.out.ends_with("\n[]")) << ran.out;
  EXPECT_NE(recorded_pid(), pid);
  auto stop = tool({"stop"});
  EXPECT_EQ(stop.out, "Stopped the running daemon.\n");
}

TEST_F(DaemonCommands, OnboardingWithALocalDaemonAndNoPhone) {
  auto daemon = run_daemon(/*local=*/true);
  // Enter runs `start` in relay mode, which the local daemon's mode refuses.
  auto onboarding = on_console("\n");
  EXPECT_EQ(onboarding.status.code, 1) << onboarding.out;
  EXPECT_NE(onboarding.out.find("\r\nWelcome to QuillVane!\r\n"
                                "The daemon is already running — let's connect your phone.\r\n\r\n"
                                "  Press Enter to continue, or type \"exit\" (Ctrl+C) to quit.\r\n\r\n> "),
            std::string::npos)
      << onboarding.out;
  EXPECT_NE(onboarding.out.find("The running daemon is in local mode, but you asked for relay mode.\r\n"
                                "Run `quillvane stop` first, then `quillvane start`.\r\n"),
            std::string::npos)
      << onboarding.out;
  EXPECT_TRUE(is_process_alive(daemon->pid()));
}

TEST_F(DaemonCommands, AStaleRecordStopsNothing) {
  auto daemon = run_daemon();
  auto published = control::read_local_ipc_metadata(metadata_path());
  ASSERT_TRUE(published);
  auto stale = *published;
  stale.port = 9;  // nothing listens

  // A live process that is no daemon of ours.
  auto sleeper = proc::spawn_process(proc::Command{.argv = {"/bin/sleep", "600"}, .in = proc::Stdio::null,
                                                   .out = proc::Stdio::null, .err = proc::Stdio::null});
  ASSERT_TRUE(sleeper);
  stale.pid = static_cast<std::uint32_t>(sleeper->pid);
  stale.created_at = core::now_rfc3339();
  ASSERT_TRUE(control::write_local_ipc_metadata(metadata_path(), stale));
  auto stop = tool({"stop"});
  EXPECT_EQ(stop.out, "QuillVane daemon is not running.\n");
  EXPECT_TRUE(is_process_alive(sleeper->pid));
  ::kill(sleeper->pid, SIGKILL);
  proc::wait_blocking(sleeper->pid);

  // A `quillvane run` started after the record was written.
  stale.pid = static_cast<std::uint32_t>(daemon->pid());
  stale.created_at = core::format_rfc3339(core::SysTime(std::chrono::system_clock::now() - 1h));
  ASSERT_TRUE(control::write_local_ipc_metadata(metadata_path(), stale));
  stop = tool({"stop"});
  EXPECT_EQ(stop.out, "QuillVane daemon is not running.\n");
  EXPECT_TRUE(is_process_alive(daemon->pid()));

  ASSERT_TRUE(control::write_local_ipc_metadata(metadata_path(), *published));
  stop = tool({"stop"});
  EXPECT_EQ(stop.out, "Stopped the running daemon.\n");
  auto exit = daemon->wait_exit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0) << daemon->log();
}

TEST_F(DaemonCommands, AFrozenDaemonIsForceStopped) {
  auto daemon = run_daemon();
  daemon->signal(SIGSTOP);
  auto stop = tool({"stop"});
  EXPECT_EQ(stop.status.code, 0) << stop.err;
  EXPECT_EQ(stop.out, "Force-stopped the daemon (pid " + std::to_string(daemon->pid()) +
                          ") — it did not answer a graceful shutdown.\n");
  auto exit = daemon->wait_exit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGKILL);
}

TEST_F(DaemonCommands, UserServiceCarriesTheTokenUnchangedAndIsRemoved) {
  systemctl_fail_ = "";
  // A program path with a space; a hard link keeps /proc/PID/exe on it.
  const auto program = root_.path() / "Quill Vane" / "quillvane";
  fs::create_directories(program.parent_path());
  std::error_code ec;
  fs::create_hard_link(QV_QUILLVANE_BIN, program, ec);
  if (ec) fs::copy_file(QV_QUILLVANE_BIN, program);

  auto start = tool({"start", "--token", "a b$1%x"}, program.string());
  ASSERT_EQ(start.status.code, 0) << start.out << start.err;
  EXPECT_EQ(start.out.rfind("QuillVane daemon installed as a systemd user service (starts at login).\nDaemon is up.\n",
                            0),
            0u)
      << start.out;
  EXPECT_EQ(fs::status(unit_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto pid = service_pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(recorded_pid(), pid);
  EXPECT_EQ(core::read_file("/proc/" + std::to_string(*pid) + "/cmdline").value_or(""),
            program.string() + std::string("\0run\0--token\0a b$1%x\0", 21));

  auto status = tool({"status"}, program.string());
  EXPECT_NE(status.out.find("  Autostart  systemd user service (enabled)\n"), std::string::npos) << status.out;

  auto stop = tool({"stop"}, program.string());
  EXPECT_EQ(stop.status.code, 0) << stop.err;
  EXPECT_EQ(stop.out, "Stopped the systemd user service and disabled start-at-login.\n");
  EXPECT_FALSE(is_process_alive(*pid));

  auto uninstall = tool({"uninstall", "--yes", "--keep-config"}, program.string());
  EXPECT_EQ(uninstall.status.code, 0) << uninstall.err;
  EXPECT_EQ(uninstall.out,
            "QuillVane uninstall:\n"
            "  • daemon: not running\n"
            "  • service: removed the systemd user service\n"
            "  • config: kept (~/.quillvane)\n"
            "  • binary: remove " + program.string() + " yourself after this exits\n"
            "Done. If your installer added quillvane to your PATH (e.g. in a shell rc), remove that line too.\n");
  EXPECT_FALSE(fs::exists(unit_path()));
  EXPECT_TRUE(fs::exists(data_dir()));
}

TEST_F(DaemonCommands, UninstallWantsConfirmation) {
  fs::create_directories(data_dir());
  auto refused = tool({"uninstall"});
  EXPECT_EQ(refused.status.code, 0);
  EXPECT_EQ(refused.err, "Refusing to uninstall without confirmation on a non-interactive shell. Re-run with --yes.\n");
  EXPECT_EQ(refused.out, "Uninstall cancelled — nothing was changed.\n");
  EXPECT_TRUE(fs::exists(data_dir()));

  auto removed = tool({"uninstall", "-y"});
  EXPECT_EQ(removed.status.code, 0) << removed.err;
  EXPECT_NE(removed.out.find("  • config: deleted ~/.quillvane (pairings + E2EE keys gone)\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(data_dir()));
  auto again = tool({"uninstall", "--yes"});
  EXPECT_NE(again.out.find("  • config: ~/.quillvane was already absent\n"), std::string::npos);
}

TEST_F(DaemonCommands, OnboardingOnAConsoleCanBeLeft) {
  const std::string welcome =
      "Welcome to QuillVane!\r\n"
      "This will start the QuillVane daemon in the background and help you\r\n"
      "connect your phone.\r\n\r\n"
      "  Press Enter to continue, or type \"exit\" (Ctrl+C) to quit.\r\n\r\n> ";
  auto left = on_console("exit now\n QUIT \n");
  EXPECT_EQ(left.status.code, 0) << left.out;
  EXPECT_NE(left.out.find(welcome), std::string::npos) << left.out;
  // The console echoes the typed lines wherever they fall among the prompts.
  auto again = left.out.find("  Press Enter to continue, or type \"exit\" to quit.\r\n");
  EXPECT_NE(again, std::string::npos) << left.out;
  EXPECT_NE(left.out.find("Nothing changed. Run `quillvane` anytime to set up.\r\n", again), std::string::npos)
      << left.out;

  auto closed = on_console("");
  EXPECT_EQ(closed.status.code, 0) << closed.out;
  EXPECT_TRUE(closed.out.ends_with(welcome)) << closed.out;
  EXPECT_FALSE(fs::exists(metadata_path()));
}

}  // namespace
}  // namespace qv::service
