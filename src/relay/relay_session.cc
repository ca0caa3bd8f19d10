#include "relay/relay_session.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>

#include "async/channel.h"
#include "async/notifier.h"
#include "async/sleep.h"
#include "async/strand_base.h"
#include "core/log.h"
#include "relay/tunables.h"

namespace qv::relay {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// A frame as the reader took it off the socket.
struct InboundFrame {
  bool text = true;
  std::string data;
};

// What the reader and writer tasks share with the session.
struct LinkState {
  std::atomic<Clock::rep> last_inbound{0};
  std::atomic<bool> reader_ended{false};
  std::atomic<bool> writer_ended{false};
  std::atomic<bool> outbound_over{false};  // more queued for the relay than the cap
  // The relay ended the link itself: its close frame or the end of the
  // stream. Set before reader_ended (or writer_ended) by whichever met it.
  std::atomic<bool> relay_closed{false};
  // Woken when the reader or the writer ends and when the cap is passed.
  async::Notifier link_changed;
  // Frames the reader has queued and the session not yet taken; the reader
  // waits for room when they reach the bounds.
  std::atomic<std::size_t> inbound_frames{0};
  std::atomic<std::size_t> inbound_bytes{0};
  async::Notifier inbound_room;
  std::mutex mutex;
  std::optional<RelayLinkError> read_error;  // set before reader_ended

  void stamp() { last_inbound.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  Clock::duration since_last_inbound() const {
    const Clock::time_point last{Clock::duration(last_inbound.load(std::memory_order_relaxed))};
    const auto now = Clock::now();
    return now > last ? now - last : Clock::duration::zero();
  }
  bool link_down() const { return reader_ended.load() || writer_ended.load() || outbound_over.load(); }
  // Frames already read are still handled when the relay ended the link
  // cleanly; after a reset, a broken writer or the cap they are dropped.
  bool clean_end() const { return relay_closed.load() && !outbound_over.load(); }
  bool inbound_full() const {
    return inbound_frames.load() >= kInboundQueueFrames || inbound_bytes.load() >= kInboundQueueBytes;
  }
};

// The session's end of the inbound queue: taking a frame makes room for the
// reader, and closing it (also when a stop abandons the session) lets a
// waiting reader go.
class Inbound {
 public:
  Inbound(async::Receiver<InboundFrame> frames, std::shared_ptr<LinkState> state)
      : frames_(std::move(frames)), state_(std::move(state)) {}
  Inbound(const Inbound&) = delete;
  Inbound& operator=(const Inbound&) = delete;
  ~Inbound() { close(); }

  bool empty() const { return frames_.size() == 0; }
  std::size_t size() const { return frames_.size(); }
  auto ready() { return frames_.ready(); }
  std::optional<InboundFrame> take() {
    auto frame = frames_.try_recv();
    if (!frame) return std::nullopt;
    state_->inbound_frames.fetch_sub(1);
    state_->inbound_bytes.fetch_sub(frame->data.size());
    state_->inbound_room.notify_one();
    return std::move(*frame);
  }
  void close() {
    frames_.close();
    state_->inbound_room.notify_one();
  }

 private:
  async::Receiver<InboundFrame> frames_;
  std::shared_ptr<LinkState> state_;
};

// The ping schedule: the first tick one period after the start; a tick taken
// late moves the next one a full period past the late one (never a burst).
struct Ticker {
  Clock::time_point next;
  Clock::duration period;

  void advance(Clock::time_point now) {
    constexpr auto kLateness = std::chrono::milliseconds(5);
    next = now > next + kLateness ? now + period : next + period;
  }
};

// A burst of queued messages written together: bounded so a long queue still
// lets each write finish (and the next burst start) in good time.
constexpr std::size_t kBurstMessages = 256;
constexpr std::size_t kBurstBytes = std::size_t{1} << 20;

// How long frames are handled back to back before the session gives way to
// the rest of the run (a stop or a console event raced against it).
constexpr auto kYieldEvery = std::chrono::milliseconds(1);

// Ends of a read that the relay or the session itself caused, not failures.
bool ended_cleanly(const boost::system::error_code& ec) {
  return ec == beast::websocket::error::closed || ec == asio::error::eof ||
         ec == asio::ssl::error::stream_truncated;
}
bool closed_by_session(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

async::Task<void> run_relay_reader(std::shared_ptr<RelayConnection> connection, async::Sender<InboundFrame> frames,
                                   std::shared_ptr<LinkState> state) {
  struct EndMark {
    LinkState& state;
    ~EndMark() {
      state.reader_ended.store(true);
      state.link_changed.notify_one();
    }
  };
  // Pings, pongs and close frames count as arrivals too.
  connection->on_control_frame([weak = std::weak_ptr<LinkState>(state)] {
    if (auto s = weak.lock()) s->stamp();
  });
  EndMark mark{*state};
  beast::flat_buffer buffer;
  const auto failed = [&](const boost::system::error_code& ec) {
    if (ended_cleanly(ec)) state->relay_closed.store(true);
    if (ended_cleanly(ec) || closed_by_session(ec)) return;
    std::lock_guard lock(state->mutex);
    state->read_error = RelayLinkError{kReadError, ec.message()};
  };
  for (;;) {
    // Read on only as fast as frames are handled: a flood stays in the
    // socket. Meanwhile a reset of the connection is still noticed.
    bool reset = false;
    while (state->inbound_full() && !frames.is_closed() && !reset) {
      auto woken = co_await (state->inbound_room.notified() || connection->wait_error());
      if (woken.index() == 1) {
        failed(std::get<1>(woken));
        reset = true;
      }
    }
    if (reset || frames.is_closed()) break;
    const auto ec = co_await connection->read(buffer);
    if (ec) {
      failed(ec);
      break;
    }
    state->stamp();
    InboundFrame frame{connection->last_was_text(), beast::buffers_to_string(buffer.data())};
    buffer.clear();
    state->inbound_frames.fetch_add(1);
    state->inbound_bytes.fetch_add(frame.data.size());
    if (!frames.send(std::move(frame))) break;
  }
  // Ended before the channel closes, so a session woken by the close sees it,
  // and it has every frame by then.
  state->reader_ended.store(true);
  frames.close();
}

async::Task<void> run_relay_writer(async::Receiver<outbound::WsMessage> messages,
                                   std::shared_ptr<RelayConnection> connection, std::shared_ptr<LinkState> state,
                                   std::shared_ptr<outbound::OutboundBacklog> backlog,
                                   outbound::DeliveryCheck deliverable) {
  struct EndMark {
    LinkState& state;
    ~EndMark() {
      state.writer_ended.store(true);
      state.link_changed.notify_one();
    }
  } mark{*state};
  std::size_t burst_bytes = 0;
  std::vector<outbound::WsMessage> burst;
  // Asked as each message is taken: what was queued for a client connection
  // that ended meanwhile is not written.
  const auto add = [&](outbound::WsMessage message) {
    backlog->taken(message.data.size());
    if (!deliverable(message)) return;
    burst_bytes += message.data.size();
    burst.push_back(std::move(message));
  };
  // What has queued up meanwhile goes out as one burst behind the first.
  while (auto message = co_await messages.recv()) {
    burst.clear();
    burst_bytes = 0;
    add(std::move(*message));
    while (burst.size() < kBurstMessages && burst_bytes < kBurstBytes) {
      auto more = messages.try_recv();
      if (!more) break;
      add(std::move(*more));
    }
    if (burst.empty()) continue;
    if (const auto ec = co_await connection->write_all(burst)) {
      // The stream was closed by the relay's close frame, which the reader
      // is answering: the relay ended the link, the writer did not break.
      if (ec == beast::websocket::error::closed) state->relay_closed.store(true);
      break;
    }
  }
}

// Pings at every tick while a frame is being handled, so the relay keeps
// answering; never idle-checks (a handler is not torn down halfway).
async::Task<void> ping_on_ticks(Ticker& ticker, outbound::RelayOutbound& sink) {
  for (;;) {
    co_await async::sleep_for(ticker.next - Clock::now());
    ticker.advance(Clock::now());
    outbound::send_outbound_message(sink, outbound::ping_message());
  }
}

// Handles `first` and every frame queued behind it, in order, until none is
// left, the link is down (unless `draining`: the relay closed the link
// cleanly and what it delivered before is handled) or a stop cancelled the
// session. One ping race covers them all: a race per frame costs a timer and
// two cancellations, and a burst of phones' frames would pay it for each.
// Every millisecond it gives way to the run's other work, where a stop raced
// against the session completes, and it stops there once cancelled.
async::Task<void> handle_frames(InboundFrame first, Inbound& inbound, const LinkState& state,
                                const RelayTextHandler& handle_text, bool draining = false) {
  auto yielded_at = Clock::now();
  InboundFrame frame = std::move(first);
  for (;;) {
    if (frame.text) {
      co_await handle_text(std::move(frame.data));
    } else {
      core::log::debug(kLogTarget, "ignoring unexpected inbound binary frame");
    }
    if (!draining && state.link_down()) co_return;
    if (Clock::now() - yielded_at >= kYieldEvery) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      yielded_at = Clock::now();
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
      if (!draining && state.link_down()) co_return;
    }
    auto next = inbound.take();
    if (!next) co_return;
    frame = std::move(*next);
  }
}

// Frames read before the link went down that will not be handled.
void drop_unhandled(Inbound& inbound) {
  if (const std::size_t left = inbound.size(); left > 0) {
    core::log::info(kLogTarget, "relay link lost; dropping frames not yet handled", {{"frames", left}});
  }
  inbound.close();
}

std::size_t random_index(std::size_t n) {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine);
}

enum class Event { Inbound, Tick };

void close_on_strand(RelayConnection& connection) {
  asio::post(connection.executor(), [c = connection.shared_from_this()] { c->close_now(); });
}

async::Task<std::expected<void, RelayLinkError>> read_loop(Inbound& inbound, LinkState& state,
                                                           RelayConnection& connection,
                                                           outbound::RelayOutbound& sink,
                                                           const RelayTextHandler& handle_text, Keepalive keepalive,
                                                           std::size_t outbound_cap) {
  Ticker ticker{Clock::now() + keepalive.ping_period, keepalive.ping_period};
  // Once the link is down nothing more is read. When the relay ended it
  // cleanly, what it delivered before its close is handled first (at most a
  // queue's worth); otherwise the connection is closed and those frames are
  // dropped, and the reader's end then tells whether a read failed first
  // (say, a frame over the limit) or the link ended otherwise.
  bool closing = false;
  bool writer_broke = false;
  for (;;) {
    if (state.link_down()) {
      const bool reader_done = state.reader_ended.load();
      if (!closing && !state.clean_end()) {
        closing = true;
        writer_broke = state.writer_ended.load() && !reader_done && !state.outbound_over.load();
        if (state.outbound_over.load()) {
          core::log::warn(kLogTarget, "relay outbound queue past its cap; closing the connection to start anew",
                          {{"cap_bytes", outbound_cap}});
        }
        drop_unhandled(inbound);
        close_on_strand(connection);
      }
      if (reader_done) {
        if (!closing && state.clean_end()) {
          if (auto frame = inbound.take()) {
            co_await (handle_frames(std::move(*frame), inbound, state, handle_text, true) ||
                      ping_on_ticks(ticker, sink));
          }
          co_return std::expected<void, RelayLinkError>{};
        }
        drop_unhandled(inbound);
        std::lock_guard lock(state.mutex);
        if (state.read_error) co_return std::unexpected(*state.read_error);
        if (writer_broke) core::log::warn(kLogTarget, "relay writer ended (sink closed); tearing down to reconnect");
        co_return std::expected<void, RelayLinkError>{};
      }
      if (!closing) {
        // The writer met the relay's close before the reader did: the reader
        // answers it and then sees the end, unless the relay never lets go.
        auto woken = co_await (state.link_changed.notified() || async::sleep_for(keepalive.idle_limit));
        if (woken.index() == 1) {
          closing = true;
          drop_unhandled(inbound);
          close_on_strand(connection);
        }
        continue;
      }
      co_await state.link_changed.notified();
      continue;
    }
    // A frame already waiting needs no wait (a wait costs a timer and two
    // cancellations per frame); a due tick is still weighed against it below.
    if (inbound.empty()) {
      co_await (inbound.ready() || state.link_changed.notified() || async::sleep_for(ticker.next - Clock::now()));
      if (state.link_down()) continue;
    }
    // Every event that is ready now has the same chance. Ending for idleness
    // waits until no frame is left unhandled.
    std::vector<Event> ready;
    if (!inbound.empty()) ready.push_back(Event::Inbound);
    if (Clock::now() >= ticker.next) ready.push_back(Event::Tick);
    if (ready.empty()) continue;

    switch (ready[random_index(ready.size())]) {
      case Event::Inbound: {
        auto frame = inbound.take();
        if (!frame) break;
        co_await (handle_frames(std::move(*frame), inbound, state, handle_text) || ping_on_ticks(ticker, sink));
        break;
      }
      case Event::Tick: {
        ticker.advance(Clock::now());
        const auto idle = state.since_last_inbound();
        if (idle >= keepalive.idle_limit && inbound.empty()) {
          core::log::warn(kLogTarget, "relay idle past keepalive timeout; tearing down to reconnect",
                          {{"idle_secs", std::chrono::duration_cast<std::chrono::seconds>(idle).count()}});
          co_return std::expected<void, RelayLinkError>{};
        }
        outbound::send_outbound_message(sink, outbound::ping_message());
        break;
      }
    }
  }
}

}  // namespace

async::Task<std::expected<void, RelayLinkError>> run_relay_session(const net::Url& url,
                                                                   outbound::RelayOutbound& sink,
                                                                   const RelayTextHandler& handle_text,
                                                                   RelaySessionOptions options) {
  // The connection's own strand, beside the session's (not nested in it):
  // its reader and writer share state with the session only through the
  // channels, the link state and posts to this strand.
  const auto strand = asio::make_strand(async::strand_base(co_await asio::this_coro::executor));
  auto connected = co_await connect_relay(strand, url, options.connect_timeout, std::move(options.resolve));
  if (!connected) co_return std::unexpected(RelayLinkError{kConnectFailed, std::move(connected.error())});
  std::shared_ptr<RelayConnection> connection = std::move(*connected);
  core::log::info(kLogTarget, "relay connected");

  auto state = std::make_shared<LinkState>();
  state->stamp();
  const std::size_t outbound_cap = read_outbound_cap();
  auto backlog = std::make_shared<outbound::OutboundBacklog>(outbound_cap, [state] {
    state->outbound_over.store(true);
    state->link_changed.notify_one();
  });
  auto [out_tx, out_rx] = async::make_channel<outbound::WsMessage>();
  auto [in_tx, in_rx] = async::make_channel<InboundFrame>();
  Inbound inbound(std::move(in_rx), state);
  asio::co_spawn(connection->executor(),
                 run_relay_writer(std::move(out_rx), connection, state, backlog, sink.delivery_check()),
                 asio::detached);
  asio::co_spawn(connection->executor(), run_relay_reader(connection, std::move(in_tx), state), asio::detached);
  outbound::replug_relay_outbound(sink, std::move(out_tx), {.backlog = backlog});

  const Keepalive keepalive = read_keepalive();
  state->stamp();
  auto result = co_await read_loop(inbound, *state, *connection, sink, handle_text, keepalive, outbound_cap);

  // Messages sent from now on are counted as dropped until the next connection.
  outbound::unplug_relay_outbound(sink);
  inbound.close();
  close_on_strand(*connection);
  if (options.forget_clients) co_await options.forget_clients();
  co_return result;
}

}  // namespace qv::relay
