#include "terminal/output_pump.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <string_view>
#include <utility>

#include "core/log.h"
#include "outbound/daemon_message.h"
#include "terminal/terminal_messages.h"

namespace qv::terminal {
namespace {

namespace asio = boost::asio;

// A batch leaves as soon as it holds more than this.
constexpr std::size_t kMaxPendingBytes = 32767;

bool is_aborted(const OutputPump& pump) { return pump.aborted && pump.aborted->load(); }

// The end of one batch window, signalled on the pump's strand.
struct BatchWindow {
  bool closed = false;
  asio::cancellation_signal signal;
};

std::optional<outbound::ClientConnection> attached_client(OutputPump& pump) {
  if (!pump.attached->load()) return std::nullopt;
  outbound::ClientConnection client = pump.attach_slot->with([](const outbound::ClientConnection& slot) { return slot; });
  if (client.client_id.empty()) return std::nullopt;
  return client;
}

void send_chunk(OutputPump& pump, OutputRateCap& cap, const outbound::ClientConnection& client, std::uint64_t seq,
                std::string_view chunk) {
  if (is_aborted(pump)) return;
  json::Json frame;
  if (cap.pending_dropped_bytes > 0) {
    std::string bytes = throttle_notice(cap.pending_dropped_bytes);
    bytes.append(chunk);
    frame = terminal_output_json(pump.session_id, seq, bytes, std::exchange(cap.dropped_before_seq, {}));
  } else {
    frame = terminal_output_json(pump.session_id, seq, chunk, std::exchange(cap.dropped_before_seq, {}));
  }
  cap.pending_dropped_bytes = 0;
  outbound::send_daemon_message(*pump.sink, client, std::move(frame));
  cap.bytes_sent += chunk.size();
  cap.batches_sent += 1;
}

}  // namespace

std::string throttle_notice(std::uint64_t dropped_bytes) {
  return "\r\n\x1b[33m[quillvane: ~" + std::to_string(dropped_bytes) + " bytes throttled]\x1b[0m\r\n";
}

void flush_terminal_output(OutputPump& pump, OutputRateCap& cap, std::string& pending) {
  for (std::size_t offset = 0; offset < pending.size();) {
    const std::size_t length = std::min(pending.size() - offset, kMaxChunkBytes);
    const std::string_view chunk(pending.data() + offset, length);
    offset += length;
    const std::uint64_t seq = ++pump.seq;
    pump.ring->with([&](OutputRing& ring) { append_output_chunk(ring, seq, std::string(chunk)); });

    auto client = attached_client(pump);
    if (!client) continue;  // kept for a later replay; the cap is not touched
    if (take_rate_tokens(cap, length, monotonic_now(pump.tunables))) {
      send_chunk(pump, cap, *client, seq, chunk);
      continue;
    }
    cap.bytes_dropped += length;
    cap.pending_dropped_bytes += length;
    if (!cap.dropped_before_seq) cap.dropped_before_seq = seq;
    if (!cap.warned) {
      cap.warned = true;
      core::log::warn(kLogTarget, "terminal output throttled (attached-path rate cap); dropping live frames, ring retained",
                      {{"session_id", pump.session_id}});
    }
  }
  pending.clear();
}

void record_terminal_exit(OutputPump& pump, OutputRateCap& cap, std::optional<std::int32_t> exit_code,
                          std::optional<std::string> signal) {
  const std::uint64_t seq = ++pump.seq;
  const std::int64_t now = wall_now_ms(pump.tunables);
  pump.state->with([&](TerminalState& s) {
    s.status = TerminalStatus::Exited;
    s.exit_code = exit_code;
    s.signal = signal;
    s.updated_at = now;
  });
  if (auto client = attached_client(pump); client && !is_aborted(pump)) {
    outbound::send_daemon_message(*pump.sink, *client, terminal_exit_json(pump.session_id, seq, exit_code, signal));
  }
  const std::uint64_t evictions = pump.ring->with([](const OutputRing& ring) { return ring.evictions; });
  core::log::info(kLogTarget, "terminal exited (retained for list)",
                  {{"session_id", pump.session_id},
                   {"bytes_read", cap.bytes_read},
                   {"bytes_sent", cap.bytes_sent},
                   {"bytes_dropped", cap.bytes_dropped},
                   {"batches_sent", cap.batches_sent},
                   {"ring_evictions", evictions}});
}

async::Task<void> pump_terminal_output(OutputPump pump) {
  OutputRateCap cap = new_output_rate_cap(pump.tunables.rate_cap, monotonic_now(pump.tunables));
  std::string pending;
  asio::steady_timer deadline(co_await asio::this_coro::executor);

  // Adds one event to the batch; true when the pump is done.
  auto take = [&](PtyEvent& event) {
    if (auto* exit = std::get_if<PtyExit>(&event)) {
      flush_terminal_output(pump, cap, pending);
      record_terminal_exit(pump, cap, exit->exit_code, std::move(exit->signal));
      return true;
    }
    auto& output = std::get<PtyOutput>(event);
    if (pump.backlog) {
      const std::size_t before = pump.backlog->bytes.fetch_sub(output.bytes.size());
      if (before > kMaxBacklogBytes && before - output.bytes.size() <= kMaxBacklogBytes) {
        pump.backlog->drained.notify_all();
      }
    }
    cap.bytes_read += output.bytes.size();
    pending.append(output.bytes);
    if (pending.size() > kMaxPendingBytes) flush_terminal_output(pump, cap, pending);
    return false;
  };

  // However the pump ends, a reader waiting for it to catch up goes on.
  struct ReleaseReader {
    std::shared_ptr<OutputBacklog> backlog;
    ~ReleaseReader() {
      if (!backlog) return;
      backlog->pump_gone = true;
      backlog->drained.notify_all();
    }
  } release_reader{pump.backlog};

  co_await pump.announced.recv();
  while (true) {
    // Idle: nothing pending, no time limit.
    std::optional<PtyEvent> first = co_await pump.receiver.recv();
    if (is_aborted(pump) || !first) co_return;
    // A batch window starts with its first bytes and is never extended. One
    // timer per window ends the wait for more output; a wait it cuts short
    // leaves any value in the channel.
    auto window = std::make_shared<BatchWindow>();
    deadline.expires_after(kBatchWindow);
    deadline.async_wait([window](boost::system::error_code error) {
      if (error) return;
      window->closed = true;
      window->signal.emit(asio::cancellation_type::terminal);
    });
    if (take(*first)) co_return;
    bool ended = false;
    while (!pending.empty() && !window->closed && MonotonicClock::now() < deadline.expiry()) {
      // What is queued already is taken without waiting.
      auto queued = pump.receiver.try_recv();
      if (queued) {
        if (take(*queued)) co_return;
        continue;
      }
      if (queued.error() == async::TryRecvError::closed) {
        ended = true;
        break;
      }
      auto [error, next] = co_await pump.receiver.recv(
          asio::bind_cancellation_slot(window->signal.slot(), asio::as_tuple(asio::use_awaitable)));
      if (is_aborted(pump)) co_return;
      if (next) {
        if (take(*next)) co_return;
      } else if (!error) {
        ended = true;  // every sender gone
        break;
      }
    }
    flush_terminal_output(pump, cap, pending);
    if (ended) co_return;
  }
}

}  // namespace qv::terminal
