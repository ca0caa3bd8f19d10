// An agent's standard error read as lines, with a bound on what one line may
// hold: an agent that writes without line breaks (a progress display made of
// carriage returns, a binary dump) costs at most one line of memory.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "async/asio.h"
#include "proc/pipe.h"

namespace qv::acp {

// A longer line is cut here (at a character boundary) and handed on at
// once; the rest of it, up to its line feed, is dropped.
inline constexpr std::size_t kMaxStderrLineBytes = 64u << 10;

// Hands each line to `on_line` without its line feed (nor a carriage return
// before it), until the stream ends or fails. The first cut line is logged
// at WARN "agent stderr line too long; cut" (target quillvane::acp).
async::Task<void> read_stderr_lines(proc::PipeReader err, std::function<void(std::string_view line)> on_line);

}  // namespace qv::acp
