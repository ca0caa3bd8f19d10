#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "cli/config_dir.h"
#include "cli/daemon_commands.h"
#include "control/pair_command.h"
#include "core/ascii.h"
#include "core/utf8.h"
#include "platform/executable_path.h"
#include "platform/terminal.h"
#include "service/daemon_log.h"
#include "service/daemon_query.h"
#include "service/process_tools.h"
#include "service/start_at_login.h"

namespace qv::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kReadinessLimit = 10s;
// How much of daemon.log a daemon that ended at start-up is shown by.
constexpr std::size_t kLogLinesShown = 10;

std::string_view mode_name(bool local) { return local ? "local" : "relay"; }

struct StartOutcome {
  int exit_code = 0;
  bool pairing_failed = false;  // a pairing was offered and did not complete
};

// Steps after the daemon is known to run: the pairing offer, then the status.
StartOutcome finish_start(const StartOptions& options) {
  StartOutcome outcome;
  if (store_phone_count() == 0) {
    if (platform::stdout_is_terminal()) {
      std::cout << "\nNo phone paired yet — let's connect yours.\n" << std::flush;
      if (!control::cmd_pair(options.local, false, local_ipc_path())) {
        outcome.pairing_failed = true;
        std::cout << "Pairing didn't complete — run `quillvane pair` to try again.\n";
      }
    } else {
      std::cout << "No phone paired yet — run `quillvane pair` to connect your phone.\n";
    }
  }
  std::cout << "\n" << std::flush;
  outcome.exit_code = cmd_status(std::nullopt, false, !options.skip_update_check);
  return outcome;
}

enum class Readiness { Ready, Ended, TimedOut };

// Probes until the daemon answers. A daemon whose process is known (0: the
// user manager already runs none) is not waited for once that process has
// ended: it never will answer.
Readiness wait_until_ready(std::optional<pid_t> pid) {
  const auto deadline = Clock::now() + kReadinessLimit;
  while (Clock::now() < deadline) {
    if (service::query_daemon_status(local_ipc_path(), 1s)) return Readiness::Ready;
    if (pid && !service::is_process_alive(*pid)) return Readiness::Ended;
    std::this_thread::sleep_for(500ms);
  }
  return Readiness::TimedOut;
}

// What the daemon left behind: its last lines in daemon.log when it ran
// detached (`log_offset`: the log's size before it started), else where the
// user manager keeps its output.
void report_ended(const service::StartedDaemon& started, std::uintmax_t log_offset) {
  std::string text = "error: the daemon exited during start-up.\n";
  const auto log = service::daemon_log_path(config_dir());
  if (std::holds_alternative<service::StartedService>(started)) {
    text += "Check its log: `journalctl --user -u quillvane`.\n";
  } else if (auto lines = log ? service::daemon_log_tail(*log, log_offset, kLogLinesShown)
                              : std::vector<std::string>{};
             !lines.empty()) {
    text += fmt::format("Its last lines in {}:\n", log->string());
    for (const auto& line : lines) text += "  " + line + "\n";
  } else if (log) {
    text += fmt::format("Check the log: {}\n", log->string());
  }
  std::cerr << text << std::flush;
}

void report_not_ready() {
  std::cerr << fmt::format("error: the daemon did not become ready within {}s.\n", kReadinessLimit.count());
  if (auto log = service::daemon_log_path(config_dir())) {
    std::cerr << fmt::format(
        "Check the log: {} (service installs: `journalctl --user -u quillvane` / Console.app / Task Scheduler "
        "history).\n",
        log->string());
  }
  std::cerr << std::flush;
}

StartOutcome start_daemon(const StartOptions& options) {
  if (auto running = service::query_daemon_status(local_ipc_path(), 2s)) {
    const auto requested = mode_name(options.local);
    if (running->mode != requested) {
      std::cerr << fmt::format(
                       "The running daemon is in {} mode, but you asked for {} mode.\n"
                       "Run `quillvane stop` first, then `quillvane start{}`.\n",
                       running->mode, requested, options.local ? " --local" : "")
                << std::flush;
      return {1};
    }
    std::cout << "QuillVane daemon is already running.\n";
    return finish_start(options);
  }

  auto executable = installed_executable_path();
  if (!executable) {
    std::cerr << "error: cannot resolve own binary path: /proc/self/exe could not be read\n" << std::flush;
    return {1};
  }
  const auto log = service::daemon_log_path(config_dir());
  const std::uintmax_t log_offset = log ? service::daemon_log_size(*log) : 0;
  auto started = service::install_and_start(*executable, options.local, options.daemon_args, config_dir());
  if (!started) {
    std::cerr << "error: could not start the daemon: " << started.error() << '\n' << std::flush;
    return {1};
  }
  std::optional<pid_t> pid;
  if (auto* as_service = std::get_if<service::StartedService>(&*started)) {
    std::cout << fmt::format("QuillVane daemon installed as a {} (starts at login).\n", as_service->label);
    pid = service::service_main_pid();
  } else {
    pid = std::get<service::StartedDetached>(*started).pid;
    std::cout << fmt::format("QuillVane daemon started in the background (pid {}).\n", *pid)
              << "warning: quillvane won't auto-start after reboot — run `quillvane start` again after login.\n";
  }
  std::cout << std::flush;

  switch (wait_until_ready(pid)) {
    case Readiness::Ready:
      break;
    case Readiness::Ended:
      report_ended(*started, log_offset);
      return {1};
    case Readiness::TimedOut:
      report_not_ready();
      return {1};
  }
  std::cout << "Daemon is up.\n";
  return finish_start(options);
}

}  // namespace

std::optional<std::string> read_answer() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  return core::ascii_lowercase(core::trim_unicode_whitespace(line));
}

std::optional<std::filesystem::path> installed_executable_path() {
  const auto& path = platform::own_executable_path();
  if (!path) return std::nullopt;
  constexpr std::string_view kDeleted = " (deleted)";
  const auto& text = path->native();
  if (text.ends_with(kDeleted)) {
    std::filesystem::path original = text.substr(0, text.size() - kDeleted.size());
    std::error_code ec;
    if (std::filesystem::exists(original, ec)) return original;
  }
  return path;
}

int cmd_start(const StartOptions& options) { return start_daemon(options).exit_code; }

int run_onboarding() {
  auto running = service::query_daemon_status(local_ipc_path(), 2s);
  if (running && running->paired_phones.value > 0) {
    int code = cmd_status(std::nullopt, false, true);
    std::cout << "Pair another phone: `quillvane pair` · Stop: `quillvane stop` · Help: `quillvane --help`\n"
              << std::flush;
    return code;
  }
  std::cout << "\nWelcome to QuillVane!\n";
  if (!running) {
    std::cout << "This will start the QuillVane daemon in the background and help you\n"
              << "connect your phone.\n\n";
  } else {
    std::cout << "The daemon is already running — let's connect your phone.\n\n";
  }
  std::cout << "  Press Enter to continue, or type \"exit\" (Ctrl+C) to quit.\n\n";
  for (;;) {
    std::cout << "> " << std::flush;
    auto answer = read_answer();
    if (!answer) return 0;
    if (answer->empty()) {
      // Onboarding is about the phone: a pairing that did not complete fails it.
      const StartOutcome outcome = start_daemon(StartOptions{});
      return outcome.pairing_failed ? 1 : outcome.exit_code;
    }
    if (*answer == "exit" || *answer == "quit") {
      std::cout << "Nothing changed. Run `quillvane` anytime to set up.\n" << std::flush;
      return 0;
    }
    std::cout << "  Press Enter to continue, or type \"exit\" to quit.\n";
  }
}

}  // namespace qv::cli
