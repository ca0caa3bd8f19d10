#pragma once

// Internal to qv_core: the installed log output, shared by init_logging and
// LogCapture. Not for use outside src/core.

#include <memory>

#include <spdlog/sinks/sink.h>

#include "core/log_filter.h"

namespace qv::core::log::detail {

struct Output {
  const LogFilter* filter = nullptr;  // nullptr: nothing passes
  std::shared_ptr<spdlog::sinks::sink> sink;
  bool color = false;
};

Output current_output();
void set_output(const Output& output);

// Keeps `filter` alive for the rest of the process and returns a stable pointer:
// a concurrent log call may still be reading the filter it replaces.
const LogFilter* keep_filter(LogFilter filter);

}  // namespace qv::core::log::detail
