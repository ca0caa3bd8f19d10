#include "relay/relay_session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <fstream>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "async/notifier.h"
#include "async/sleep.h"
#include "core/log_capture.h"
#include "relay/relay_address.h"
#include "relay/relay_fixtures.h"
#include "relay/tunables.h"
#include "support/refused_port.h"
#include "support/scoped_env.h"

namespace qv::relay {
namespace {

using namespace testing;
using Result = std::expected<void, RelayLinkError>;

// The certificates of the TLS tests: one for 127.0.0.1 and one for another
// name, both trusted through SSL_CERT_FILE, which must be set before the
// process's TLS configuration is first used.
struct TlsSetup {
  TlsSetup() {
    good = make_self_signed_certificate(good_dir.path(), {"IP:127.0.0.1", "DNS:localhost"});
    other = make_self_signed_certificate(other_dir.path(), {"DNS:other.example"});
    bundle = good_dir.path() / "bundle.pem";
    std::ofstream out(bundle);
    out << std::ifstream(good.certificate).rdbuf() << std::ifstream(other.certificate).rdbuf();
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  }
  test_support::TempDir good_dir, other_dir;
  TlsFiles good, other;
  std::filesystem::path bundle;
};

const TlsSetup& tls_setup() {
  static TlsSetup setup;
  return setup;
}

// One relay session against a stand-in relay, its frames recorded.
class Session {
 public:
  explicit Session(StandinRelay& relay, std::optional<std::string> token = std::nullopt)
      : url_(*build_relay_url(relay.daemon_url(), token, "qv-test")) {}

  void start(RelaySessionOptions options = {}) {
    result_ = start_on(runtime_, run_relay_session(url_, sink_, handler_, std::move(options)));
  }
  // The session raced against a stop, as the daemon's run races it.
  void start_stoppable() {
    stopped_ = start_on(runtime_, stoppable());
  }
  void stop() { stop_.notify_one(); }
  // True once the stop won the race.
  bool wait_stopped() { return stopped_.get(); }
  Result wait() { return result_.get(); }
  bool ended_within(std::chrono::milliseconds timeout) {
    return result_.wait_for(timeout) == std::future_status::ready;
  }

  // Blocks the handler on its first frame until released.
  void hold_first_frame_for(std::chrono::milliseconds hold) { hold_ = hold; }
  // Blocks the handler on its first frame until release_first_frame().
  void gate_first_frame() { gated_ = true; }
  void release_first_frame() { release_.notify_one(); }
  // Each frame keeps the handler's thread busy this long without a wait, as a
  // handler that writes a file does.
  void work_per_frame(std::chrono::milliseconds work) { work_ = work; }

  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  bool wait_texts(std::size_t count, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return seen_.wait_for(lock, timeout, [&] { return texts_.size() >= count; });
  }
  outbound::RelayOutbound& sink() { return sink_; }

 private:
  async::Task<void> handle(std::string text) {
    bool first;
    {
      std::lock_guard lock(mutex_);
      first = texts_.empty();
    }
    if (first && hold_.count() > 0) co_await async::sleep_for(hold_);
    if (first && gated_) co_await release_.notified();
    if (work_.count() > 0) std::this_thread::sleep_for(work_);
    std::lock_guard lock(mutex_);
    texts_.push_back(std::move(text));
    seen_.notify_all();
  }

  async::Task<bool> stoppable() {
    using namespace boost::asio::experimental::awaitable_operators;
    auto won = co_await (run_relay_session(url_, sink_, handler_) || stop_.notified());
    co_return won.index() == 1;
  }

  net::Url url_;
  async::Runtime runtime_;
  outbound::RelayOutbound sink_;
  std::chrono::milliseconds hold_{0};
  std::chrono::milliseconds work_{0};
  bool gated_ = false;
  async::Notifier release_;
  async::Notifier stop_;
  std::mutex mutex_;
  std::condition_variable seen_;
  std::vector<std::string> texts_;
  RelayTextHandler handler_ = [this](std::string text) { return handle(std::move(text)); };
  std::future<Result> result_;
  std::future<bool> stopped_;
};

TEST(RelaySession, CarriesFramesBothWaysAndEndsCleanlyOnClose) {
  core::log::LogCapture capture;
  StandinRelay relay;
  Session session(relay);
  session.start();
  ASSERT_TRUE(relay.wait_open_daemons(1));
  for (int i = 0; i < 50; ++i) relay.inject_text("frame " + std::to_string(i));
  ASSERT_TRUE(session.wait_texts(50));
  EXPECT_TRUE(capture.contains("INFO quillvane::relay: relay connected"));
  const auto texts = session.texts();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(texts[i], "frame " + std::to_string(i));

  for (int i = 0; i < 50; ++i) {
    outbound::send_outbound_message(session.sink(), outbound::text_message(Json{{"type", "n"}, {"i", i}}.dump()));
  }
  ASSERT_TRUE(relay.wait_envelope([](const Json& e) { return e.value("i", -1) == 49; }));
  const auto envelopes = relay.envelopes();
  ASSERT_EQ(envelopes.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(envelopes[i]["i"], i);

  relay.close_daemons();
  EXPECT_TRUE(session.wait());
  // Messages sent after the end are counted, not queued.
  const auto before = session.sink().dropped();
  outbound::send_outbound_message(session.sink(), outbound::text_message("{}"));
  EXPECT_EQ(session.sink().dropped(), before + 1);
  EXPECT_FALSE(outbound::relay_outbound_is_connected(session.sink()));
}

TEST(RelaySession, TheQueryCarriesTheTokenThenTheDaemonId) {
  StandinRelay relay(StandinOptions{.token = "T0k&n"});
  Session session(relay, "T0k&n");
  session.start();
  ASSERT_TRUE(relay.wait_open_daemons(1));
  const auto targets = relay.daemon_targets();
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0], "/ws/daemon?token=T0k%26n&daemon_id=qv-test");
  relay.close_daemons();
  EXPECT_TRUE(session.wait());
}

TEST(RelaySession, AWrongTokenIsAConnectFailureThatNamesNoToken) {
  StandinRelay relay(StandinOptions{.token = "right"});
  Session session(relay, "wrong-secret");
  session.start();
  auto result = session.wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().context, "relay connect failed");
  EXPECT_EQ(result.error().message().find("wrong-secret"), std::string::npos) << result.error().message();
  EXPECT_EQ(relay.daemon_connections(), 0);
}

TEST(RelaySession, PingsGoOutOnePeriodApartStartingOnePeriodAfterTheConnect) {
  test_support::ScopedEnv ping(kPingSecsVar, "1");
  StandinRelay relay;
  Session session(relay);
  const auto started = std::chrono::steady_clock::now();
  session.start();
  ASSERT_TRUE(relay.wait_pings(3));
  const auto pings = relay.ping_times();
  EXPECT_GE(pings[0] - started, 900ms);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_GE(pings[i] - pings[i - 1], 500ms);
    EXPECT_LE(pings[i] - pings[i - 1], 2500ms);
  }
  relay.close_daemons();
  EXPECT_TRUE(session.wait());
}

TEST(RelaySession, ASilentRelayIsTornDownAtTheIdleLimit) {
  test_support::ScopedEnv ping(kPingSecsVar, "1");
  test_support::ScopedEnv idle(kIdleSecsVar, "1");  // raised to twice the ping period
  core::log::LogCapture capture;
  StandinRelay relay;
  relay.set_silent(true);
  Session session(relay);
  session.start();
  EXPECT_TRUE(session.wait());
  EXPECT_TRUE(capture.contains(
      "WARN quillvane::relay: relay idle past keepalive timeout; tearing down to reconnect idle_secs="));
  EXPECT_FALSE(capture.contains("idle_secs=0")) << "torn down before the limit";
  EXPECT_FALSE(capture.contains("idle_secs=1 ")) << "torn down before the limit";
}

TEST(RelaySession, AnyInboundFramePostponesTheIdleTeardown) {
  test_support::ScopedEnv ping(kPingSecsVar, "1");
  test_support::ScopedEnv idle(kIdleSecsVar, "2");
  StandinRelay relay;
  Session session(relay);
  session.start();
  ASSERT_TRUE(relay.wait_open_daemons(1));
  // Pongs alone keep it up for well past the limit.
  ASSERT_TRUE(relay.wait_pings(5));
  EXPECT_FALSE(session.ended_within(0ms));
  relay.close_daemons();
  EXPECT_TRUE(session.wait());
}

// A handler that runs past the idle limit while more frames wait: every
// frame is handled, in order, before the idle teardown.
TEST(RelaySession, AHandlerPastTheIdleLimitLosesNoWaitingFrame) {
  test_support::ScopedEnv ping(kPingSecsVar, "1");
  test_support::ScopedEnv idle(kIdleSecsVar, "1");
  core::log::LogCapture capture;
  StandinRelay relay;
  Session session(relay);
  session.hold_first_frame_for(3500ms);
  session.start();
  ASSERT_TRUE(relay.wait_open_daemons(1));
  for (int i = 0; i < 5; ++i) relay.inject_text("frame " + std::to_string(i));
  // Wait until the daemon has all five off the wire, then go quiet: from now
  // on nothing arrives, and the handler outlasts the limit.
  ASSERT_TRUE(relay.wait_pings(1));
  relay.set_silent(true);
  EXPECT_TRUE(session.wait());
  const auto texts = session.texts();
  ASSERT_EQ(texts.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(texts[i], "frame " + std::to_string(i));
  EXPECT_TRUE(capture.contains("relay idle past keepalive timeout; tearing down to reconnect"));
}

TEST(RelaySession, BinaryFramesAreSkippedAndTheConnectionStays) {
  core::log::LogCapture capture;
  StandinRelay relay;
  Session session(relay);
  session.start();
  ASSERT_TRUE(relay.wait_open_daemons(1));
  relay.inject_binary("QVH1\x01 binary");
  relay.inject_text("after");
  ASSERT_TRUE(session.wait_texts(1));
  EXPECT_EQ(session.texts(), std::vector<std::string>{"after"});
  EXPECT_TRUE(capture.contains("DEBUG quillvane::relay: ignoring unexpected inbound binary frame"));
  relay.close_daemons();
  EXPECT_TRUE(session.wait());
}

TEST(RelaySession, ASealedSizedFrameIsReadAndOneOverTheLimitEndsTheConnection) {
  StandinRelay relay;
  Session session(relay);
  session.start();
  ASSERT_TRUE(relay.wait_open_daemons(1));
  relay.inject_text(std::string(20u << 20, 'a'));
  ASSERT_TRUE(session.wait_texts(1));
  relay.inject_text(std::string(kReadLimitBytes + 1, 'b'));
  auto result = session.wait();
  ASSERT_FALSE(result) << "ended cleanly";
  EXPECT_EQ(result.error().context, "relay read error");
  EXPECT_EQ(session.texts().size(), 1u);
}

TEST(RelaySession, AResetConnectionIsAReadError) {
  StandinRelay relay;
  Session session(relay);
  session.start();
  ASSERT_TRUE(relay.wait_open_daemons(1));
  relay.reset_daemons();
  auto result = session.wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().context, "relay read error");
}

TEST(RelaySession, NothingListeningIsAConnectFailure) {
  // Refused, and not handed to a test running beside this one.
  const test_support::RefusedPort gone;
  const std::uint16_t port = gone.port();
  StandinRelay relay;  // only for the URL's shape
  net::Url url = *build_relay_url("ws://127.0.0.1:" + std::to_string(port) + "/ws/daemon", std::nullopt, "qv-test");
  async::Runtime runtime;
  outbound::RelayOutbound sink;
  RelayTextHandler ignore = [](std::string) -> async::Task<void> { co_return; };
  auto result = runtime.block_on(run_relay_session(url, sink, ignore));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().context, "relay connect failed");
  EXPECT_NE(result.error().cause.find("tcp connect"), std::string::npos) << result.error().cause;
  EXPECT_FALSE(outbound::relay_outbound_is_connected(sink));
}

TEST(RelaySession, AServerThatNeverAnswersTheHandshakeTimesOut) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket held(io);
  std::thread accepting([&] { acceptor.accept(held); });
  net::Url url = *build_relay_url("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/ws/daemon",
                                  std::nullopt, "qv-test");
  async::Runtime runtime;
  outbound::RelayOutbound sink;
  RelayTextHandler ignore = [](std::string) -> async::Task<void> { co_return; };
  auto result = runtime.block_on(run_relay_session(url, sink, ignore, {.connect_timeout = 300ms}));
  accepting.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().context, "relay connect failed");
  EXPECT_NE(result.error().cause.find("timeout"), std::string::npos) << result.error().cause;
}

TEST(RelaySession, TlsWithATrustedCertificateConnects) {
  const auto& tls = tls_setup();
  StandinRelay relay(StandinOptions{.tls = tls.good});
  Session session(relay);
  session.start();
  ASSERT_TRUE(relay.wait_open_daemons(1));
  relay.inject_text("over tls");
  ASSERT_TRUE(session.wait_texts(1));
  outbound::send_outbound_message(session.sink(), outbound::text_message(R"({"type":"back"})"));
  EXPECT_TRUE(relay.wait_envelope([](const Json& e) { return e.value("type", "") == "back"; }));
  relay.close_daemons();
  EXPECT_TRUE(session.wait());
}

// A relay that stops reading fills the socket's buffers, so the writer
// stalls with a queue behind it: nothing may be dropped, and once the relay
// reads again everything arrives in order, bursts and all.
TEST(RelaySession, BackPressureHoldsMessagesBackAndLosesNone) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    std::optional<TlsFiles> files;
    if (tls) files = tls_setup().good;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> arrived;
    StandinRelay relay(StandinOptions{.tls = files, .record = false, .on_daemon_text = [&](std::string_view text) {
      auto e = Json::parse(text, nullptr, false);
      if (!e.is_object() || !e.contains("i")) return;
      std::lock_guard lock(mutex);
      arrived.push_back(e["i"].get<int>());
      changed.notify_all();
    }, .route = false});
    Session session(relay);
    session.start();
    ASSERT_TRUE(relay.wait_open_daemons(1));
    while (!relay_outbound_is_connected(session.sink())) std::this_thread::sleep_for(1ms);

    relay.set_silent(true);
    // Far more than the socket buffers on both ends hold.
    constexpr int kMessages = 12000;
    const std::string filler(2000, 'x');
    for (int i = 0; i < kMessages; ++i) {
      outbound::send_outbound_message(session.sink(),
                                      outbound::text_message(Json{{"i", i}, {"filler", filler}}.dump()));
      if (i % 1000 == 0) outbound::send_outbound_message(session.sink(), outbound::ping_message());
    }
    {
      // Held back: the relay has read nothing, and the sink dropped nothing.
      std::unique_lock lock(mutex);
      EXPECT_LT(arrived.size(), static_cast<std::size_t>(kMessages));
    }
    EXPECT_EQ(session.sink().dropped(), 0u);
    relay.set_silent(false);
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return arrived.size() == static_cast<std::size_t>(kMessages); }))
          << arrived.size() << " arrived";
      for (int i = 0; i < kMessages; ++i) ASSERT_EQ(arrived[i], i);
    }
    EXPECT_EQ(session.sink().dropped(), 0u);
    relay.close_daemons();
    EXPECT_TRUE(session.wait());
  }
}

// A relay that stops reading: what is queued for it grows only up to the
// cap; the message past it gives the connection up (the session ends cleanly,
// so the reconnect loop starts a new one) and the queue counts as dropped.
TEST(RelaySession, ARelayThatStopsReadingIsGivenUpAtTheOutboundCap) {
  constexpr std::size_t kCap = 256 * 1024;
  test_support::ScopedEnv cap(kOutboundCapVar, std::to_string(kCap));
  core::log::LogCapture capture;
  StandinRelay relay(StandinOptions{.record = false, .route = false});
  Session session(relay);
  session.start();
  ASSERT_TRUE(relay.wait_open_daemons(1));
  while (!relay_outbound_is_connected(session.sink())) std::this_thread::sleep_for(1ms);
  relay.set_silent(true);
  const std::string filler(2000, 'x');
  std::size_t sent = 0;
  while (relay_outbound_is_connected(session.sink())) {
    outbound::send_outbound_message(session.sink(), outbound::text_message(filler));
    ASSERT_LT(++sent, std::size_t{1} << 20) << "never given up";
  }
  EXPECT_TRUE(session.wait());
  EXPECT_TRUE(capture.contains("WARN quillvane::relay: relay outbound queue past its cap; closing the connection to "
                               "start anew cap_bytes=" + std::to_string(kCap)));
  // The queue never held more than the cap: what it held is what was dropped.
  const std::uint64_t dropped = session.sink().dropped();
  EXPECT_GE(dropped, 1u);
  EXPECT_LE((dropped - 1) * filler.size(), kCap);
}

// The relay's client ids mean nothing past their connection: every end of a
// connected session, clean or not, forgets the clients; a failed connect has
// none to forget.
TEST(RelaySession, EveryEndOfAConnectionForgetsItsClients) {
  std::atomic<int> forgotten{0};
  RelaySessionOptions options{.forget_clients = [&]() -> async::Task<void> {
    ++forgotten;
    co_return;
  }};
  for (const bool reset : {false, true}) {
    StandinRelay relay;
    Session session(relay);
    session.start(options);
    ASSERT_TRUE(relay.wait_open_daemons(1));
    EXPECT_EQ(forgotten.load(), reset ? 1 : 0);
    if (reset) {
      relay.reset_daemons();
    } else {
      relay.close_daemons();
    }
    EXPECT_EQ(session.wait().has_value(), !reset);
    EXPECT_EQ(forgotten.load(), reset ? 2 : 1);
  }
  // Refused, and not handed to a test running beside this one.
  const test_support::RefusedPort gone;
  const std::uint16_t port = gone.port();
  net::Url url = *build_relay_url("ws://127.0.0.1:" + std::to_string(port) + "/ws/daemon", std::nullopt, "qv-test");
  async::Runtime runtime;
  outbound::RelayOutbound sink;
  RelayTextHandler ignore = [](std::string) -> async::Task<void> { co_return; };
  EXPECT_FALSE(runtime.block_on(run_relay_session(url, sink, ignore, options)));
  EXPECT_EQ(forgotten.load(), 2);
}

// While a flood of frames waits, and their handling keeps the session's
// thread busy without a wait, handling stops between two frames when a stop
// is raced against the session or when the link ends (the frames read before
// its end belong to clients that are gone with it).
TEST(RelaySession, HandlingStopsBetweenFramesOnAStopOrTheLinksEnd) {
  constexpr int kFrames = 3000;
  core::log::LogCapture capture;
  for (const bool link_ends : {false, true}) {
    SCOPED_TRACE(link_ends ? "link ends" : "stop");
    StandinRelay relay;
    Session session(relay);
    session.work_per_frame(link_ends ? 5ms : 2ms);
    if (link_ends) {
      session.start();
    } else {
      session.start_stoppable();
    }
    ASSERT_TRUE(relay.wait_open_daemons(1));
    for (int i = 0; i < kFrames; ++i) relay.inject_text("frame " + std::to_string(i));
    ASSERT_TRUE(session.wait_texts(10));
    const std::size_t before = session.texts().size();
    if (link_ends) {
      relay.reset_daemons();
      auto result = session.wait();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().context, "relay read error");
      // The frames read ahead of the handler are dropped, and counted.
      EXPECT_TRUE(capture.contains("INFO quillvane::relay: relay link lost; dropping frames not yet handled frames="));
    } else {
      session.stop();
      EXPECT_TRUE(session.wait_stopped());
    }
    // Far fewer than the frames read ahead of the handler, let alone the flood.
    EXPECT_LT(session.texts().size(), before + kInboundQueueFrames / 2);
  }
}

// The relay's close ends the link cleanly: the frames it delivered before the
// close are all handled, in order, though the handler was still on the first
// when the close came, and nothing is dropped.
TEST(RelaySession, FramesDeliveredBeforeACleanCloseAreAllHandled) {
  core::log::LogCapture capture;
  StandinRelay relay;
  Session session(relay);
  session.gate_first_frame();
  session.start();
  ASSERT_TRUE(relay.wait_open_daemons(1));
  constexpr int kFrames = 10;
  for (int i = 0; i < kFrames; ++i) relay.inject_text("frame " + std::to_string(i));
  relay.close_daemons();
  // The daemon has answered the close: every frame before it was read.
  ASSERT_TRUE(relay.wait_open_daemons(0));
  session.release_first_frame();
  EXPECT_TRUE(session.wait());
  const auto texts = session.texts();
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(texts[i], "frame " + std::to_string(i));
  EXPECT_FALSE(capture.contains("dropping frames"));
}

// The host name's resolution is part of the connect and of its time limit.
TEST(RelaySession, ANameThatNeverResolvesFailsWithinTheConnectLimit) {
  StandinRelay relay;
  net::Url url = *build_relay_url(relay.daemon_url(), std::nullopt, "qv-test");
  async::Runtime runtime;
  outbound::RelayOutbound sink;
  RelayTextHandler ignore = [](std::string) -> async::Task<void> { co_return; };
  RelaySessionOptions options{
      .connect_timeout = 300ms,
      .resolve = [](std::string, std::string) -> async::Task<ResolveResult> {
        co_await async::sleep_for(std::chrono::hours(1));
        co_return ResolveResult(std::unexpected(std::string("never")));
      }};
  auto result = runtime.block_on(run_relay_session(url, sink, ignore, options));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().context, "relay connect failed");
  EXPECT_TRUE(result.error().cause.starts_with("resolve: ")) << result.error().cause;
  EXPECT_NE(result.error().cause.find("timeout"), std::string::npos) << result.error().cause;
  EXPECT_EQ(relay.daemon_connections(), 0);
}

TEST(RelaySession, TlsWithACertificateForAnotherNameFailsToConnect) {
  const auto& tls = tls_setup();
  StandinRelay relay(StandinOptions{.tls = tls.other});
  Session session(relay);
  session.start();
  auto result = session.wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().context, "relay connect failed");
  EXPECT_NE(result.error().cause.find("tls handshake"), std::string::npos) << result.error().cause;
  EXPECT_EQ(relay.daemon_connections(), 0);
}

}  // namespace
}  // namespace qv::relay
