// The output pump of one terminal: gathers what the pty reader produces into
// batches, cuts them into numbered chunks, keeps every chunk in the replay
// ring and streams it to the attached client under the rate cap; records
// the child's exit in the terminal's state and tells the client.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "async/channel.h"
#include "async/notifier.h"
#include "async/oneshot.h"
#include "core/guarded.h"
#include "outbound/relay_outbound.h"
#include "terminal/output_ring.h"
#include "terminal/rate_cap.h"
#include "terminal/terminal_session.h"
#include "terminal/tunables.h"

namespace qv::terminal {

// One read of pty output, 1 to 8192 bytes, in the order read.
struct PtyOutput {
  std::string bytes;
};
// The child has exited; sent once, after the last output.
struct PtyExit {
  std::optional<std::int32_t> exit_code;  // absent when the exit could not be read
  std::optional<std::string> signal;      // passed on when present; never filled here
};
using PtyEvent = std::variant<PtyOutput, PtyExit>;

// Output the reader has handed over and the pump has not taken yet. Above
// kMaxBacklogBytes the reader stops reading until the pump catches up, and
// the child's writes wait in the pty meanwhile: a pump that falls behind
// cannot make memory grow without limit.
struct OutputBacklog {
  std::atomic<std::size_t> bytes{0};
  std::atomic<bool> pump_gone{false};
  async::Notifier drained;  // notify_all when bytes drop to the bound, or the pump ends
};
inline constexpr std::size_t kMaxBacklogBytes = 262144;

inline constexpr std::size_t kMaxChunkBytes = 32768;
inline constexpr std::chrono::milliseconds kBatchWindow{16};

struct OutputPump {
  std::string session_id;
  std::shared_ptr<outbound::RelayOutbound> sink;
  core::SharedGuarded<outbound::ClientConnection> attach_slot;
  std::shared_ptr<std::atomic<bool>> attached;
  core::SharedGuarded<OutputRing> ring;
  std::uint64_t seq = 0;  // the last seq taken; the first chunk is 1
  core::SharedGuarded<TerminalState> state;
  async::Receiver<PtyEvent> receiver;
  TerminalTunables tunables;
  // Set when the pump is aborted: it sends nothing more.
  std::shared_ptr<const std::atomic<bool>> aborted;
  // Completes once the client has been told the terminal started, so no
  // output or exit reaches it before terminal_started; an unconnected
  // receiver opens the gate at once.
  async::OneShotReceiver<bool> announced;
  // Shared with the reader; none when nothing reads ahead of the pump.
  std::shared_ptr<OutputBacklog> backlog;
};

// The task body; ends after the exit, when the channel closes, or when aborted.
async::Task<void> pump_terminal_output(OutputPump pump);

// Numbers, keeps and (when a client is attached and the cap allows) sends
// the pending bytes in chunks of at most 32768 bytes; empties `pending`.
void flush_terminal_output(OutputPump& pump, OutputRateCap& cap, std::string& pending);

// Marks the terminal exited and tells the attached client.
void record_terminal_exit(OutputPump& pump, OutputRateCap& cap, std::optional<std::int32_t> exit_code,
                          std::optional<std::string> signal);

// "\r\n\x1b[33m[quillvane: ~{} bytes throttled]\x1b[0m\r\n": put in front of
// the next frame sent after the cap dropped some.
std::string throttle_notice(std::uint64_t dropped_bytes);

}  // namespace qv::terminal
