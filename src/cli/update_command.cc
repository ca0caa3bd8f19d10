#include <iostream>

#include <fmt/format.h>

#include "cli/daemon_commands.h"
#include "core/version.h"
#include "download/cancel.h"
#include "platform/console_signals.h"
#include "platform/terminal.h"
#include "service/daemon_query.h"
#include "update/release_version.h"
#include "update/self_update.h"
#include "update/update_manifest.h"

namespace qv::cli {

int cmd_update(bool check, const std::optional<std::string>& channel) {
  namespace fs = std::filesystem;
  std::cout << "QuillVane update\n" << fmt::format("  current : {}\n", core::kVersion) << std::flush;
  const std::string chosen = channel.value_or(std::string(update::kDefaultChannel));
  auto manifest = update::fetch_update_manifest(update::update_manifest_url(chosen), std::chrono::seconds(15));
  auto parsed = manifest ? update::parse_update_manifest(*manifest)
                         : std::expected<update::UpdateManifest, std::string>(std::unexpect, manifest.error());
  if (!parsed) {
    std::cerr << "error: could not read the update manifest: " << parsed.error() << '\n' << std::flush;
    return 1;
  }
  std::cout << fmt::format("  latest  : {} ({})\n", parsed->version, chosen);

  switch (update::update_verdict(core::kVersion, parsed->version)) {
    case update::UpdateVerdict::NotARelease:
      std::cout << "  note    : current version is not a release build; updating anyway.\n";
      break;
    case update::UpdateVerdict::UpToDate:
      std::cout << "Already up to date.\n" << std::flush;
      return 0;
    case update::UpdateVerdict::Newer:
      break;
  }
  if (check) {
    std::cout << fmt::format("Update available: {} -> {}.\n", core::kVersion, parsed->version)
              << "Run `quillvane update` to install it.\n"
              << std::flush;
    return 0;
  }
  std::cout << std::flush;

  auto executable = installed_executable_path();
  if (!executable) {
    std::cerr << "error: cannot resolve own binary path: /proc/self/exe could not be read\n" << std::flush;
    return 1;
  }
  auto running = service::query_daemon_status(local_ipc_path(), std::chrono::seconds(2));

  const auto side = update::side_files(*executable);
  // From here until the staging folder is gone, Ctrl+C (or a closed console,
  // or a shutdown) stops the download and every later step instead of the
  // process, so nothing is left half done. The .old of the previous update
  // stays until the new program is in place.
  download::Cancel cancel;
  std::optional<platform::ConsoleSignalListeners> listeners;
  if (auto made = platform::ConsoleSignalListeners::install([&cancel] { cancel.request(); })) {
    listeners.emplace(std::move(*made));
  }
  std::error_code ec;
  fs::remove_all(side.stage, ec);
  fs::create_directories(side.stage, ec);
  if (ec) {
    std::cerr << fmt::format("error: cannot create staging dir {}: {}\n", side.stage.string(), ec.message())
              << std::flush;
    return 1;
  }

  auto installed = update::download_and_install(
      *parsed, side.stage, *executable, std::cout,
      {.show_progress = platform::stdout_is_terminal(), .cancel = listeners ? &cancel : nullptr});
  fs::remove_all(side.stage, ec);
  listeners.reset();  // Ctrl+C acts as usual again
  if (!installed) {
    std::cerr << "error: " << installed.error() << '\n' << std::flush;
    return 1;
  }
  std::cout << fmt::format("Installed quillvane {} -> {}\n", parsed->version, executable->string());
  if (!running) {
    std::cout << "Daemon was not running — nothing to restart. `quillvane start` when ready.\n" << std::flush;
    return 0;
  }
  if (cancel.requested()) {
    std::cerr << "error: " << update::kInterrupted << " before the daemon was restarted\n" << std::flush;
    return 1;
  }
  std::cout << fmt::format("\nRestarting the daemon ({} mode) on the new version…\n", running->mode) << std::flush;
  (void)cmd_stop();
  return cmd_start(StartOptions{.daemon_args = {}, .local = running->mode == "local", .skip_update_check = true});
}

}  // namespace qv::cli
