// The turn bookkeeping of one live session, behind its own awaitable lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qv::session {

struct TurnState {
  std::optional<std::int64_t> waiting_started_at;
  std::optional<std::int64_t> last_turn_started_at;
  std::optional<std::int64_t> last_turn_finished_at;
  std::optional<std::int64_t> last_turn_duration_ms;
  // A prompt was admitted and its turn has not ended.
  bool waiting = false;
  // The waiting prompt has gone to the agent: an interrupt now reaches the
  // agent after it.
  bool prompt_sent = false;
  // An interrupt came before the waiting prompt went to the agent (the
  // session was still opening, say); the prompt is cancelled right after it
  // has been sent. Both flags end with the turn.
  bool interrupt_pending = false;
  // The driver suspended the session for idleness; never cleared (a
  // resurrection makes a new session state).
  bool idle_suspended = false;
  // The agent left on its own (it exited, or closed its output); never
  // cleared either. Like an idle suspension, the session is then described
  // as suspended: the next prompt brings it back.
  bool agent_gone = false;
  // The driver has opened (or restored) the agent's session and takes its
  // commands.
  bool opened = false;
  // The set_modes and set_config_options handed to the driver and not yet
  // carried out. With a turn running, or before the driver opened, a
  // command handed to it waits: it holds its share for later meanwhile.
  std::size_t commands = 0;

  // Whether a command handed to the driver now would wait for it.
  bool busy() const { return waiting || !opened || commands > 0; }
};

}  // namespace qv::session
