// Stopping a running daemon: a graceful shutdown request over the control
// channel, then, when it goes unanswered, killing the recorded process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <variant>

#include "service/process_tools.h"

namespace qv::service {

struct NotRunning {
  bool operator==(const NotRunning&) const = default;
};
// The daemon took the request and is gone.
struct Stopped {
  bool operator==(const Stopped&) const = default;
};
struct ForceStopped {
  pid_t pid = -1;
  bool operator==(const ForceStopped&) const = default;
};
// The daemon outlived both the request and the kill.
struct StillRunning {
  pid_t pid = -1;
  bool operator==(const StillRunning&) const = default;
};
using StopOutcome = std::variant<NotRunning, Stopped, ForceStopped, StillRunning>;

struct StopPolicy {
  std::chrono::milliseconds ack_limit{5000};   // for "shutdown_ack"
  std::chrono::milliseconds exit_limit{5000};  // for the process to go, after the ack or the kill
  std::chrono::milliseconds poll{250};
  bool (*kill_tree)(pid_t) = kill_process_tree;  // a test's seam
};

// Sends {"cmd":"shutdown"} and waits for "shutdown_ack" (or the connection
// closing). The process recorded in local_ipc.json is waited for or killed
// only when it is still the daemon that published the file (same user, a
// `run`, started before the file): otherwise NotRunning. A daemon still alive
// after the ack and its grace period is killed too.
StopOutcome wait_for_shutdown_ack(const std::optional<std::filesystem::path>& metadata_path,
                                  const StopPolicy& policy = {});

}  // namespace qv::service
