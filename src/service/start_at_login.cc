#include "service/start_at_login.h"

#include <charconv>

#include "core/env.h"
#include "core/files.h"
#include "core/log.h"
#include "core/utf8.h"
#include "service/detached.h"
#include "service/runners.h"
#include "service/systemd_unit.h"

namespace qv::service {
namespace {

constexpr char kLogTarget[] = "quillvane::service_install";
constexpr char kSystemctl[] = "systemctl";

std::expected<void, std::string> systemctl(std::string_view verb, bool with_unit = true) {
  std::vector<std::string> args{"--user", std::string(verb)};
  if (with_unit) args.emplace_back(kUnitName);
  return run_silently(kSystemctl, args);
}

// The unit's file state as the user manager knows it; nothing when it knows
// no such unit or cannot be asked.
std::optional<std::string> unit_file_state() {
  auto out = run_and_capture(kSystemctl, {"--user", "show", kUnitName, "--property=UnitFileState", "--value"});
  if (!out) return std::nullopt;
  auto state = core::trim_unicode_whitespace(*out);
  if (state.empty()) return std::nullopt;
  return std::string(state);
}

std::expected<void, std::string> remove_unit_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return std::unexpected(path.string() + ": " + ec.message());
  return {};
}

std::expected<void, std::string> create_unit(const std::vector<std::string>& command) {
  auto path = unit_file_path();
  if (!path) return std::unexpected(std::string("cannot locate the systemd user unit folder (no HOME)"));
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(path->parent_path().string() + ": " + ec.message());
  // 0600: the daemon arguments may carry a token.
  if (auto written = core::atomic_write(*path, unit_text(command, core::env_var("PATH"))); !written) {
    return std::unexpected(written.error().message());
  }
  auto enabled = systemctl("daemon-reload", false);
  if (enabled) enabled = systemctl("enable");
  if (!enabled) {
    (void)remove_unit_file(*path);
    (void)systemctl("daemon-reload", false);
  }
  return enabled;
}

}  // namespace

std::expected<StartedDaemon, std::string> install_and_start(const std::filesystem::path& executable, bool local,
                                                            const std::vector<std::string>& daemon_args,
                                                            const std::optional<std::filesystem::path>& data_dir) {
  auto command = daemon_command(executable, local, daemon_args);
  auto installed = create_unit(command);
  if (installed) installed = systemctl("start");
  if (installed) return StartedService{kServiceLabel};

  core::log::warn(kLogTarget, "service install failed; falling back to a detached process",
                  {{"error", installed.error()}});
  if (auto rolled_back = stop_service(); !rolled_back) {
    core::log::warn(kLogTarget, "could not roll back partial service registration",
                    {{"error", rolled_back.error()}});
  }
  auto log_path = daemon_log_path(data_dir);
  if (!log_path) return std::unexpected(std::string("home directory unavailable"));
  auto pid = start_detached(command, *log_path);
  if (!pid) return std::unexpected(pid.error());
  return StartedDetached{*pid};
}

std::expected<std::optional<std::string>, std::string> stop_service() {
  auto state = unit_file_state();
  if (!state || *state != "enabled") return std::nullopt;
  (void)systemctl("stop");  // it may not be running
  if (auto disabled = systemctl("disable"); !disabled) return std::unexpected(disabled.error());
  return std::string(kServiceLabel);
}

std::expected<std::optional<std::string>, std::string> uninstall_service() {
  if (!unit_file_state()) return std::nullopt;
  (void)systemctl("stop");
  if (auto disabled = systemctl("disable"); !disabled) return std::unexpected(disabled.error());
  if (auto path = unit_file_path()) {
    if (auto removed = remove_unit_file(*path); !removed) return std::unexpected(removed.error());
  }
  if (auto reloaded = systemctl("daemon-reload", false); !reloaded) return std::unexpected(reloaded.error());
  return std::string(kServiceLabel);
}

std::optional<ServiceState> service_status() {
  auto state = unit_file_state();
  if (!state) return std::nullopt;
  return ServiceState{kServiceLabel, *state == "enabled"};
}

std::optional<pid_t> service_main_pid() {
  auto out = run_and_capture(kSystemctl, {"--user", "show", kUnitName, "--property=MainPID", "--value"});
  if (!out) return std::nullopt;
  const auto text = core::trim_unicode_whitespace(*out);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid < 0) return std::nullopt;
  return pid;
}

std::optional<std::filesystem::path> daemon_log_path(const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir) return std::nullopt;
  return *data_dir / kDaemonLogName;
}

}  // namespace qv::service
