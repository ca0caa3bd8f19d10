#include "service/stop_sequence.h"

#include <thread>

#include "control/local_ipc_client.h"
#include "control/local_ipc_metadata.h"
#include "service/process_tools.h"

namespace qv::service {
namespace {

using Clock = std::chrono::steady_clock;

// Whether the process went within `limit`.
bool wait_for_exit(pid_t pid, const StopPolicy& policy) {
  const auto deadline = Clock::now() + policy.exit_limit;
  for (;;) {
    if (!is_process_alive(pid)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(policy.poll);
  }
}

// The recorded pid, only while it is still the daemon that wrote the file.
std::optional<pid_t> verified_daemon_pid(const std::optional<std::filesystem::path>& metadata_path) {
  if (!metadata_path) return std::nullopt;
  auto metadata = control::read_local_ipc_metadata(*metadata_path);
  if (!metadata) return std::nullopt;
  auto pid = static_cast<pid_t>(metadata->pid);
  if (!is_recorded_daemon(pid, metadata->created_at)) return std::nullopt;
  return pid;
}

// Whether the daemon took the shutdown request: it acknowledged, or closed
// the connection, within the limit.
bool request_shutdown(const std::optional<std::filesystem::path>& metadata_path, const StopPolicy& policy) {
  auto client = control::connect_local_ipc(metadata_path);
  if (!client || !client->write_line(R"({"cmd":"shutdown"})")) return false;
  const auto deadline = Clock::now() + policy.ack_limit;
  while (Clock::now() < deadline) {
    auto read = control::set_control_read_timeout(*client, std::chrono::milliseconds(500));
    if (!read || read->kind == control::ControlReadKind::Closed) return true;
    if (read->kind == control::ControlReadKind::Line && read->line.find("shutdown_ack") != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

StopOutcome wait_for_shutdown_ack(const std::optional<std::filesystem::path>& metadata_path,
                                  const StopPolicy& policy) {
  // Checked before the request: once the daemon is gone its pid may be reused.
  auto pid = verified_daemon_pid(metadata_path);
  bool taken = request_shutdown(metadata_path, policy);
  if (taken && (!pid || wait_for_exit(*pid, policy))) return Stopped{};
  if (!pid || !is_process_alive(*pid)) return NotRunning{};
  policy.kill_tree(*pid);
  if (wait_for_exit(*pid, policy)) return ForceStopped{*pid};
  return StillRunning{*pid};
}

}  // namespace qv::service
