#include <iostream>

#include <fmt/format.h>

#include "cli/config_dir.h"
#include "cli/daemon_commands.h"
#include "core/overloaded.h"
#include "platform/terminal.h"
#include "service/start_at_login.h"
#include "service/stop_sequence.h"

namespace qv::cli {
namespace {

bool confirmed_uninstall(bool keep_config) {
  if (!platform::stdin_is_terminal()) {
    std::cerr << "Refusing to uninstall without confirmation on a non-interactive shell. Re-run with --yes.\n"
              << std::flush;
    return false;
  }
  std::cout << (keep_config ? "Uninstall QuillVane (stop daemon, remove the background service + binary; KEEP "
                              "~/.quillvane)? [y/N] "
                            : "Uninstall QuillVane? This stops the daemon, removes the background service + binary, "
                              "and DELETES ~/.quillvane (pairing + E2EE keys — every paired phone must pair again). "
                              "[y/N] ")
            << std::flush;
  auto answer = read_answer();
  return answer && (*answer == "y" || *answer == "yes");
}

}  // namespace

int cmd_stop() {
  auto service = service::stop_service();
  if (!service) {
    std::cerr << fmt::format("warning: service stop failed ({}); trying the daemon directly.\n", service.error())
              << std::flush;
  }
  const std::optional<std::string> stopped_service = service ? *service : std::nullopt;
  auto outcome = service::wait_for_shutdown_ack(local_ipc_path());

  const auto* still_running = std::get_if<service::StillRunning>(&outcome);
  if (stopped_service) {
    const bool also_daemon = std::holds_alternative<service::Stopped>(outcome) ||
                             std::holds_alternative<service::ForceStopped>(outcome);
    std::cout << fmt::format("Stopped the {} and disabled start-at-login.{}\n", *stopped_service,
                             also_daemon ? " Also stopped a separately-running daemon." : "");
  } else if (std::holds_alternative<service::NotRunning>(outcome)) {
    std::cout << "QuillVane daemon is not running.\n";
  } else if (std::holds_alternative<service::Stopped>(outcome)) {
    std::cout << "Stopped the running daemon.\n";
  } else if (const auto* forced = std::get_if<service::ForceStopped>(&outcome)) {
    std::cout << fmt::format("Force-stopped the daemon (pid {}) — it did not answer a graceful shutdown.\n",
                             forced->pid);
  }
  std::cout << std::flush;
  if (still_running) {
    std::cerr << fmt::format("error: could not stop the daemon (pid {}); it is still running\n", still_running->pid)
              << std::flush;
  }
  if (!service) {
    std::cerr << "warning: start-at-login could not be disabled — the daemon may come back after your next login. "
                 "Re-run `quillvane stop`, or disable it manually.\n"
              << std::flush;
    return 1;
  }
  return still_running ? 1 : 0;
}

int cmd_uninstall(bool yes, bool keep_config) {
  if (!yes && !confirmed_uninstall(keep_config)) {
    std::cout << "Uninstall cancelled — nothing was changed.\n" << std::flush;
    return 0;
  }
  auto outcome = service::wait_for_shutdown_ack(local_ipc_path());
  auto removed_service = service::uninstall_service();
  if (!removed_service) {
    std::cerr << fmt::format("warning: could not fully remove the background service ({}); continuing.\n",
                             removed_service.error())
              << std::flush;
  }

  // Which config line follows: none after a failed removal (its warning says why).
  std::optional<std::string> config_line = "  • config: kept (~/.quillvane)\n";
  if (!keep_config) {
    config_line = "  • config: ~/.quillvane was already absent\n";
    std::error_code ec;
    if (auto dir = config_dir(); dir && std::filesystem::exists(*dir, ec)) {
      std::filesystem::remove_all(*dir, ec);
      if (ec) {
        std::cerr << fmt::format("warning: could not remove {} ({}).\n", dir->string(), ec.message()) << std::flush;
        config_line.reset();
      } else {
        config_line = "  • config: deleted ~/.quillvane (pairings + E2EE keys gone)\n";
      }
    }
  }
  auto executable = installed_executable_path();

  std::string out = "QuillVane uninstall:\n";
  int code = 0;
  std::visit(core::Overloaded{
                 [&](service::NotRunning) { out += "  • daemon: not running\n"; },
                 [&](service::Stopped) { out += "  • daemon: stopped\n"; },
                 [&](service::ForceStopped f) { out += fmt::format("  • daemon: force-stopped (pid {})\n", f.pid); },
                 [&](service::StillRunning s) {
                   out += fmt::format("  • daemon: still running (pid {})\n", s.pid);
                   code = 1;
                 },
             },
             outcome);
  out += removed_service && removed_service->has_value()
             ? fmt::format("  • service: removed the {}\n", **removed_service)
             : std::string("  • service: none installed\n");
  if (config_line) out += *config_line;
  out += executable ? fmt::format("  • binary: remove {} yourself after this exits\n", executable->string())
                    : std::string("  • binary: location unknown — remove it by hand\n");
  out += "Done. If your installer added quillvane to your PATH (e.g. in a shell rc), remove that line too.\n";
  std::cout << out << std::flush;
  return code;
}

}  // namespace qv::cli
