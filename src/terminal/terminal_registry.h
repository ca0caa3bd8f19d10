// The registry of a run's terminals and what is read from it as a whole:
// descriptions, the list, the count of live terminals.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "async/mutex.h"
#include "terminal/terminal_session.h"

namespace qv::terminal {

using TerminalMap = std::unordered_map<std::string, TerminalSession>;

struct TerminalRegistry {
  async::AsyncMutex mutex;
  TerminalMap map;  // read and written only while `mutex` is held
};

// A copy of the state, with `attached` read from the attached flag.
TerminalInfo snapshot_terminal_info(core::Guarded<TerminalState>& state, const std::atomic<bool>& attached);
TerminalInfo snapshot_terminal_info(const TerminalSession& session);

// With the registry lock held by the caller: one description per terminal in
// the map's order, and the number of terminals that have not exited.
std::vector<TerminalInfo> list_terminal_infos(const TerminalMap& map);
std::size_t count_live_terminals(const TerminalMap& map);

}  // namespace qv::terminal
