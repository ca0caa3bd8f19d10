// One terminal of the registry: its state and the shared pieces that its
// tasks (output pump; pty reader, writer and waiter) and the operations on
// it use. Taken out of the registry whole by a stop, the reaper or the
// shutdown, which then shuts it down.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "async/channel.h"
#include "core/guarded.h"
#include "outbound/client_connection.h"
#include "protocol/terminal_types.h"
#include "terminal/output_ring.h"
#include "terminal/pty_master.h"
#include "terminal/task_group.h"
#include "terminal/task_handle.h"
#include "terminal/terminal_child.h"

namespace qv::terminal {

// A terminal's description, kept in the very shape it is sent in. Its
// `attached` member is never read: snapshots take the attached flag.
using TerminalState = protocol::TerminalInfo;
using protocol::TerminalInfo;
using protocol::TerminalSource;
using protocol::TerminalStatus;

struct TerminalSession {
  // Byte blocks for the writer task; the writer ends when every sender is gone.
  async::Sender<std::string> input;
  core::SharedGuarded<TerminalState> state;
  std::shared_ptr<PtyMaster> master;
  // Kills the child's session at shutdown.
  std::shared_ptr<TerminalChild> killer;
  // The connection of the client that started or last attached.
  core::SharedGuarded<outbound::ClientConnection> attach_slot;
  // Whether that client's connection is still up.
  std::shared_ptr<std::atomic<bool>> attached;
  core::SharedGuarded<OutputRing> ring;
  TaskHandle pump;
  // The reader, writer and waiter tasks.
  TaskGroup io_tasks;
};

}  // namespace qv::terminal
