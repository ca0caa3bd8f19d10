// How terminals leave the registry besides a client's stop: the reaper of
// exited and long-detached terminals, and the shutdown of a terminal taken
// out of the registry, shared by the stop, the reaper and the daemon's stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "async/asio.h"
#include "terminal/terminal_registry.h"
#include "terminal/tunables.h"

namespace qv::terminal {

namespace asio = boost::asio;

// An exited terminal is kept this long after its exit for clients to read.
inline constexpr std::int64_t kExitedTtlMs = 120000;

// With the registry lock held: an exited terminal idle for more than two
// minutes, or a live one detached and idle for more than detached_ttl_ms.
bool is_terminal_reapable(const TerminalSession& session, std::int64_t now_ms, std::int64_t detached_ttl_ms);
std::vector<std::string> collect_reapable_terminals(const TerminalMap& map, std::int64_t now_ms,
                                                    std::int64_t detached_ttl_ms);

// One pass of the reaper: removes and shuts down every reapable terminal,
// checking each again under the lock at its removal so that one re-attached
// or resized meanwhile stays. Returns the ids reaped.
async::Task<std::vector<std::string>> reap_terminals_once(TerminalRegistry& registry, std::int64_t detached_ttl_ms,
                                                          const TerminalTunables& tunables);

// The reaper task: a pass at once, then one every reap_period, until aborted
// or the registry is gone.
async::Task<void> reap_terminals(std::weak_ptr<TerminalRegistry> registry, std::int64_t detached_ttl_ms,
                                 TerminalTunables tunables);

// Kills every process of the terminal's session, aborts its pump, closes its
// pty and input, and waits up to join_limit for its reader, writer and waiter
// tasks. A terminal whose tasks outlast the limit is counted stopped all the
// same; what is left of it ends without being awaited.
async::Task<void> shutdown_terminal_session(TerminalSession session, std::chrono::milliseconds join_limit);

}  // namespace qv::terminal
