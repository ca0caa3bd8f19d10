#include "terminal/terminal_registry.h"

namespace qv::terminal {

TerminalInfo snapshot_terminal_info(core::Guarded<TerminalState>& state, const std::atomic<bool>& attached) {
  TerminalInfo info = state.with([](const TerminalState& s) { return s; });
  info.attached = attached.load();
  return info;
}

TerminalInfo snapshot_terminal_info(const TerminalSession& session) {
  return snapshot_terminal_info(*session.state, *session.attached);
}

std::vector<TerminalInfo> list_terminal_infos(const TerminalMap& map) {
  std::vector<TerminalInfo> out;
  out.reserve(map.size());
  for (const auto& [id, session] : map) out.push_back(snapshot_terminal_info(session));
  return out;
}

std::size_t count_live_terminals(const TerminalMap& map) {
  std::size_t count = 0;
  for (const auto& [id, session] : map) {
    if (session.state->with([](const TerminalState& s) { return s.status; }) != TerminalStatus::Exited) ++count;
  }
  return count;
}

}  // namespace qv::terminal
