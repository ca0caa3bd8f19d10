#pragma once

// Running a short tool (git and the like) to completion from blocking code.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "proc/command.h"
#include "proc/error.h"
#include "proc/exit_status.h"

namespace qv::proc {

struct CaptureResult {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs cmd (its stream settings are ignored: all three are piped), feeds it
// stdin_bytes and then end of file, and collects stdout and stderr together so
// neither pipe can fill up and stall the child. Output written after the child
// ends (by something it left running) is not waited for. With a timeout, the
// child's process group is killed when it runs out and the result is an Error of
// kind timed_out. Blocks the calling thread: use run_blocking from coroutines.
std::expected<CaptureResult, Error> run_capture(Command cmd, std::string_view stdin_bytes = {},
                                                std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace qv::proc
