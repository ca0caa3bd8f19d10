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
  async::Notifier writer_done;
  std::mutex mutex;
  std::optional<RelayLinkError> read_error;  // set before reader_ended

  void stamp() { last_inbound.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  Clock::duration since_last_inbound() const {
    const Clock::time_point last{Clock::duration(last_inbound.load(std::memory_order_relaxed))};
    const auto now = Clock::now();
    return now > last ? now - last : Clock::duration::zero();
  }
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

bool ended_cleanly(const boost::system::error_code& ec) {
  return ec == beast::websocket::error::closed || ec == asio::error::eof ||
         ec == asio::ssl::error::stream_truncated;
}

async::Task<void> run_relay_reader(std::shared_ptr<RelayConnection> connection, async::Sender<InboundFrame> frames,
                                   std::shared_ptr<LinkState> state) {
  struct EndMark {
    LinkState& state;
    ~EndMark() { state.reader_ended.store(true); }
  };
  // Pings, pongs and close frames count as arrivals too.
  connection->on_control_frame([weak = std::weak_ptr<LinkState>(state)] {
    if (auto s = weak.lock()) s->stamp();
  });
  EndMark mark{*state};
  beast::flat_buffer buffer;
  for (;;) {
    const auto ec = co_await connection->read(buffer);
    if (ec) {
      // The session closes the socket itself at its end; nobody reads this then.
      if (!ended_cleanly(ec) && ec != asio::error::operation_aborted) {
        std::lock_guard lock(state->mutex);
        state->read_error = RelayLinkError{kReadError, ec.message()};
      }
      break;
    }
    state->stamp();
    InboundFrame frame{connection->last_was_text(), beast::buffers_to_string(buffer.data())};
    buffer.clear();
    if (!frames.send(std::move(frame))) break;
  }
  // The mark is set before the channel closes, so a session woken by the
  // close always sees it, and it has every frame by then.
  state->reader_ended.store(true);
  frames.close();
}

async::Task<void> run_relay_writer(async::Receiver<outbound::WsMessage> messages,
                                   std::shared_ptr<RelayConnection> connection, std::shared_ptr<LinkState> state) {
  struct EndMark {
    LinkState& state;
    ~EndMark() {
      state.writer_ended.store(true);
      state.writer_done.notify_one();
    }
  } mark{*state};
  // What has queued up meanwhile goes out as one burst behind the first.
  std::vector<outbound::WsMessage> burst;
  while (auto message = co_await messages.recv()) {
    burst.clear();
    std::size_t bytes = message->data.size();
    burst.push_back(std::move(*message));
    while (burst.size() < kBurstMessages && bytes < kBurstBytes) {
      auto more = messages.try_recv();
      if (!more) break;
      bytes += more->data.size();
      burst.push_back(std::move(*more));
    }
    if (co_await connection->write_all(burst)) break;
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

// Handles `first` and every frame queued behind it, in order. One ping race
// covers them all: a race per frame costs a timer and two cancellations, and
// a burst of phones' frames would pay it for each.
async::Task<void> handle_frames(InboundFrame first, async::Receiver<InboundFrame>& frames,
                                const RelayTextHandler& handle_text) {
  InboundFrame frame = std::move(first);
  for (;;) {
    if (frame.text) {
      co_await handle_text(std::move(frame.data));
    } else {
      core::log::debug(kLogTarget, "ignoring unexpected inbound binary frame");
    }
    auto next = frames.try_recv();
    if (!next) co_return;
    frame = std::move(*next);
  }
}

std::size_t random_index(std::size_t n) {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine);
}

enum class Event { Inbound, WriterEnded, Tick };

void close_on_strand(RelayConnection& connection) {
  asio::post(connection.executor(), [c = connection.shared_from_this()] { c->close_now(); });
}

async::Task<std::expected<void, RelayLinkError>> read_loop(async::Receiver<InboundFrame>& frames, LinkState& state,
                                                           RelayConnection& connection,
                                                           outbound::RelayOutbound& sink,
                                                           const RelayTextHandler& handle_text, Keepalive keepalive) {
  Ticker ticker{Clock::now() + keepalive.ping_period, keepalive.ping_period};
  // A writer that stopped means a broken connection: it is closed, and the
  // reader's end then tells whether a read failed first (say, a frame over
  // the limit) or the writer alone saw the break.
  bool writer_gone = false;
  for (;;) {
    // A frame already waiting needs no wait (a wait costs a timer and two
    // cancellations per frame); the tick and the writer's end are still
    // weighed against it below.
    if (frames.size() == 0) {
      co_await (frames.ready() || state.writer_done.notified() || async::sleep_for(ticker.next - Clock::now()));
    }
    // Every event that is ready now has the same chance. Ending for the
    // writer or for idleness waits until no frame is left unhandled.
    const bool frame_waiting = frames.size() > 0;
    std::vector<Event> ready;
    if (frame_waiting || state.reader_ended.load()) ready.push_back(Event::Inbound);
    if (state.writer_ended.load() && !writer_gone && !frame_waiting) ready.push_back(Event::WriterEnded);
    if (Clock::now() >= ticker.next) ready.push_back(Event::Tick);
    if (ready.empty()) continue;

    switch (ready[random_index(ready.size())]) {
      case Event::Inbound: {
        auto frame = frames.try_recv();
        if (!frame) {
          std::lock_guard lock(state.mutex);
          if (state.read_error) co_return std::unexpected(*state.read_error);
          if (writer_gone) core::log::warn(kLogTarget, "relay writer ended (sink closed); tearing down to reconnect");
          co_return std::expected<void, RelayLinkError>{};
        }
        co_await (handle_frames(std::move(*frame), frames, handle_text) || ping_on_ticks(ticker, sink));
        break;
      }
      case Event::WriterEnded:
        writer_gone = true;
        close_on_strand(connection);
        break;
      case Event::Tick: {
        ticker.advance(Clock::now());
        const auto idle = state.since_last_inbound();
        if (idle >= keepalive.idle_limit && frames.size() == 0) {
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
  auto connected = co_await connect_relay(strand, url, options.connect_timeout);
  if (!connected) co_return std::unexpected(RelayLinkError{kConnectFailed, std::move(connected.error())});
  std::shared_ptr<RelayConnection> connection = std::move(*connected);
  core::log::info(kLogTarget, "relay connected");

  auto state = std::make_shared<LinkState>();
  state->stamp();
  auto [out_tx, out_rx] = async::make_channel<outbound::WsMessage>();
  auto [in_tx, in_rx] = async::make_channel<InboundFrame>();
  asio::co_spawn(connection->executor(), run_relay_writer(std::move(out_rx), connection, state), asio::detached);
  asio::co_spawn(connection->executor(), run_relay_reader(connection, std::move(in_tx), state), asio::detached);
  outbound::replug_relay_outbound(sink, std::move(out_tx));

  const Keepalive keepalive = read_keepalive();
  state->stamp();
  auto result = co_await read_loop(in_rx, *state, *connection, sink, handle_text, keepalive);

  // Messages sent from now on are counted as dropped until the next connection.
  outbound::unplug_relay_outbound(sink);
  in_rx.close();
  close_on_strand(*connection);
  co_return result;
}

}  // namespace qv::relay
