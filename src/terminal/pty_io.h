// The three tasks that move bytes between a terminal's pty and the daemon,
// all on the pty's strand: the reader (pty output to the pump), the writer
// (client input to the pty) and the waiter (the child's exit). Each holds a
// token of the terminal's task group until it ends.
#pragma once

#include <memory>
#include <string>

#include "async/channel.h"
#include "async/oneshot.h"
#include "terminal/output_pump.h"
#include "terminal/pty_master.h"
#include "terminal/task_group.h"
#include "terminal/terminal_child.h"

namespace qv::terminal {

inline constexpr std::size_t kPtyReadBytes = 8192;
// How long the pty stays open after the child's exit, for its last output.
inline constexpr std::chrono::milliseconds kCloseDelay{100};

// Reads until the pty's output ends or is closed (or the pump is gone),
// pausing while the pump is more than kMaxBacklogBytes behind; then waits
// for the waiter's exit and sends it last.
async::Task<void> read_pty_output(std::shared_ptr<PtyMaster> master, async::Sender<PtyEvent> output,
                                  std::shared_ptr<OutputBacklog> backlog, async::OneShotReceiver<PtyExit> exit,
                                  TaskToken token);

// Waits for the child to end (without reaping it), hands its exit to the
// reader, and closes the pty 100 ms later.
async::Task<void> wait_terminal_child(std::shared_ptr<TerminalChild> child, std::shared_ptr<PtyMaster> master,
                                      async::OneShotSender<PtyExit> exit, TaskToken token);

// Writes each input block whole; ends when every input sender is gone or a
// write fails.
async::Task<void> write_pty_input(std::shared_ptr<PtyMaster> master, async::Receiver<std::string> input,
                                  TaskToken token);

}  // namespace qv::terminal
