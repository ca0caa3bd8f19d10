#pragma once

// Running a short tool (git and the like) to completion: from blocking code,
// or awaited from a coroutine without holding any thread while it runs.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "async/asio.h"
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

// As run_capture, awaited: the child's exit and its pipes are waited for on
// the caller's executor, so no thread is held however long it runs. Only
// stdout is collected; stderr goes to /dev/null (cmd's stream settings are
// ignored). With no stdin_bytes the child's input is /dev/null. A child still
// running when the timeout runs out is killed with its process group.
async::Task<std::expected<CaptureResult, Error>> capture_output(
    Command cmd, std::string stdin_bytes = {}, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace qv::proc
