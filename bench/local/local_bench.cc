// The local server in one process, with 1,000 plaintext session WebSockets:
//   SetMode/1000: every phone sends `set_mode` for a session nobody has, all
//     at once; each must get its own answer. Round trips as p50 and p99.
//   Fanout/1000: the sink queues one 200-byte message for each phone at
//     once; the time until the last one has arrived.
//   Sustained/1000: 200-byte messages for all phones, round robin, checked
//     in order per phone. Messages per second.
//   Route/{reparse,direct}: one envelope routed by re-reading its JSON, and
//     the same delivery without the re-read, per message.
//   Message/{65536,1048576,4194304}: one phone's `list_dir` of that size (its
//     path, which the answer echoes), from sending to the answer. With any
//     glibc.malloc setting in GLIBC_TUNABLES the allocator is left as glibc
//     has it, for comparison.
#include <algorithm>
#include <array>
#include <charconv>
#include <atomic>
#include <future>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "async/oneshot.h"
#include "async/runtime.h"
#include "daemon/daemon_state.h"
#include "local/lan_address.h"
#include "local/local_clients.h"
#include "local/local_server.h"
#include "outbound/daemon_message.h"
#include "pairing/pairing_store.h"

namespace qv::local {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

constexpr int kPhones = 1000;

struct Folder {
  Folder() {
    char pattern[] = "/tmp/qv-local-bench-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// The daemon's side: a local run's state and server on loopback.
class Server {
 public:
  explicit Server(const std::filesystem::path& data_dir) {
    auto store = pairing::open_pairing_store(data_dir);
    credential = pairing::mint_device_credential(*store, pairing::ProfileType::Local, "bench", std::nullopt)->credential;
    state = *daemon::new_local_daemon_state({.daemon_id = "qv-bench",
                                             .config_dir = data_dir,
                                             .terminal_detached_ttl_ms = 60000,
                                             .acp_idle_suspend_ms = 0,
                                             .executor = runtime_.executor()});
    auto [tx, rx] = async::make_channel<outbound::WsMessage>();
    outbound::replug_relay_outbound(*state.outbound, std::move(tx));
    runtime_.spawn(run_local_outbound_router(std::move(rx), state.local_clients));
    auto acceptor = bind_local_listener(runtime_.executor(), 0);
    port = acceptor->local_endpoint().port();
    acceptor_.emplace(std::move(*acceptor));
    router_ = build_local_router(state);
    auto [stop_tx, stop_rx] = async::make_oneshot<bool>();
    stop_ = std::move(stop_tx);
    served_ = std::async(std::launch::async, [this, rx = std::move(stop_rx)]() mutable {
      auto wait = [](async::OneShotReceiver<bool> r) -> async::Task<void> { co_await r.recv(); };
      runtime_.block_on(serve_local_http(*acceptor_, router_, wait(std::move(rx))));
      runtime_.block_on(close_local_sockets(*router_));
    });
  }
  ~Server() {
    stop_->send(true);
    served_.wait();
    outbound::unplug_relay_outbound(*state.outbound);
  }

  std::vector<std::string> client_ids() {
    std::lock_guard lock(state.local_clients->mutex);
    std::vector<std::string> ids;
    for (auto& [id, entry] : state.local_clients->clients) ids.push_back(id);
    return ids;
  }
  // Each client's connection, as a message it sent would be answered.
  std::vector<outbound::ClientConnection> connections() {
    std::vector<outbound::ClientConnection> out;
    for (const std::string& id : client_ids()) out.push_back(state.outbound->connection_of(id));
    return out;
  }

  daemon::DaemonState state;
  std::string credential;
  std::uint16_t port = 0;

 private:
  async::Runtime runtime_;
  std::optional<tcp::acceptor> acceptor_;
  std::shared_ptr<LocalRouter> router_;
  std::optional<async::OneShotSender<bool>> stop_;
  std::future<void> served_;
};

// One phone: its messages go to `on_message` on its context's one thread.
class BenchPhone {
 public:
  BenchPhone(asio::io_context& context, std::uint16_t port, const std::string& credential) : ws_(context) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1", "/?credential=" + credential);
  }
  // Its writes go out at once, so a large message's last segment does not
  // wait for an acknowledgement.
  void no_delay() { beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true)); }
  void start(std::function<void(std::string_view)> on_message) {
    on_message_ = std::move(on_message);
    asio::post(ws_.get_executor(), [this] { read(); });
  }
  void send(std::string text) {
    asio::post(ws_.get_executor(), [this, text = std::move(text)]() mutable {
      outgoing_ = std::move(text);
      ws_.async_write(asio::buffer(outgoing_), [](beast::error_code, std::size_t) {});
    });
  }
  // Sends `text`, which the caller keeps until it is answered: a large
  // message is not copied again for each round, a cost of this side.
  void send_kept(const std::string& text) {
    asio::post(ws_.get_executor(), [this, &text] {
      ws_.async_write(asio::buffer(text), [](beast::error_code, std::size_t) {});
    });
  }
  void close_soon() {
    asio::post(ws_.get_executor(), [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
  }

 private:
  void read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) return;
      on_message_(std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size()));
      buffer_.consume(buffer_.size());
      read();
    });
  }
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::string outgoing_;
  std::function<void(std::string_view)> on_message_;
};

// The server, 1,000 connected phones and the threads that run them. Each
// phone thread runs a context of its own, so the phones' side needs no
// strands and no wake-ups between its threads: what is measured is the
// daemon.
struct Fleet {
  static constexpr int kPhoneThreads = 4;

  Fleet() : server(folder.path) {
    raise_open_file_limit();
    for (auto& context : contexts) guards.push_back(asio::make_work_guard(context));
    for (int i = 0; i < kPhones; ++i) {
      phones.push_back(std::make_unique<BenchPhone>(contexts[i % kPhoneThreads], server.port, server.credential));
    }
    for (auto& context : contexts) threads.emplace_back([&context] { context.run(); });
    while (server.client_ids().size() < kPhones) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Fleet() {
    for (auto& p : phones) p->close_soon();
    guards.clear();
    for (auto& context : contexts) context.stop();
    for (auto& t : threads) t.join();
  }

  Folder folder;
  Server server;
  std::array<asio::io_context, kPhoneThreads> contexts{asio::io_context(1), asio::io_context(1), asio::io_context(1),
                                                      asio::io_context(1)};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::unique_ptr<BenchPhone>> phones;
  std::vector<std::thread> threads;
};

// Counts down and lets a waiter know when it reaches zero.
struct Latch {
  explicit Latch(int n) : left(n) {}
  void arrive() {
    if (--left == 0) {
      std::lock_guard lock(mutex);
      done.notify_all();
    }
  }
  bool wait(std::chrono::seconds bound) {
    std::unique_lock lock(mutex);
    return done.wait_for(lock, bound, [&] { return left.load() <= 0; });
  }
  std::atomic<int> left;
  std::mutex mutex;
  std::condition_variable done;
};

void BM_SetMode(benchmark::State& state) {
  Fleet fleet;
  for (auto _ : state) {
    std::vector<double> round_trips(kPhones);
    std::atomic<int> errors{0};
    Latch latch(kPhones);
    const auto sent = Clock::now();
    for (int i = 0; i < kPhones; ++i) {
      const std::string session = "missing-" + std::to_string(i);
      fleet.phones[i]->start([&, i, session, answered = false](std::string_view text) mutable {
        if (answered) return;
        answered = true;
        round_trips[i] = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        if (text.find(session) == std::string_view::npos) ++errors;
        latch.arrive();
      });
      fleet.phones[i]->send(R"({"t":"set_mode","session_id":")" + session + R"(","mode_id":"code"})");
    }
    if (!latch.wait(std::chrono::seconds(60)) || errors) state.SkipWithError("an answer was missing or wrong");
    state.counters["p50_ms"] = percentile(round_trips, 0.50);
    state.counters["p99_ms"] = percentile(round_trips, 0.99);
  }
}
BENCHMARK(BM_SetMode)->Name("SetMode/1000")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string payload_of(std::size_t bytes) { return std::string(bytes - 30, 'x'); }

// The "n" of a Sustained message, read without parsing the whole text, so
// the phones keep up with the daemon; -1 when it is missing.
int sequence_of(std::string_view text) {
  constexpr std::string_view kKey = R"("n":)";
  const auto at = text.find(kKey);
  if (at == std::string_view::npos) return -1;
  int n = -1;
  const char* first = text.data() + at + kKey.size();
  if (std::from_chars(first, text.data() + text.size(), n).ec != std::errc()) return -1;
  return n;
}

void BM_Fanout(benchmark::State& state) {
  Fleet fleet;
  const auto ids = fleet.server.connections();
  for (auto _ : state) {
    Latch latch(kPhones);
    for (auto& phone : fleet.phones) phone->start([&](std::string_view) { latch.arrive(); });
    const auto start = Clock::now();
    for (const auto& id : ids) {
      outbound::send_daemon_message(*fleet.server.state.outbound, id, json::Json{{"t", "chunk"}, {"text", payload_of(200)}});
    }
    if (!latch.wait(std::chrono::seconds(60))) state.SkipWithError("a message did not arrive");
    state.counters["last_arrival_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
}
BENCHMARK(BM_Fanout)->Name("Fanout/1000")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sustained(benchmark::State& state) {
  Fleet fleet;
  const auto ids = fleet.server.connections();
  constexpr int kPerPhone = 200;
  for (auto _ : state) {
    Latch latch(kPhones * kPerPhone);
    std::atomic<int> out_of_order{0};
    for (auto& phone : fleet.phones) {
      phone->start([&, expected = 0](std::string_view text) mutable {
        if (sequence_of(text) != expected) ++out_of_order;
        ++expected;
        latch.arrive();
      });
    }
    const auto start = Clock::now();
    for (int n = 0; n < kPerPhone; ++n) {
      for (const auto& id : ids) {
        outbound::send_daemon_message(*fleet.server.state.outbound, id,
                                      json::Json{{"t", "chunk"}, {"n", n}, {"text", payload_of(190)}});
      }
    }
    if (!latch.wait(std::chrono::seconds(120)) || out_of_order) state.SkipWithError("lost or out of order");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["msgs_per_s"] = kPhones * kPerPhone / seconds;
  }
}
BENCHMARK(BM_Sustained)->Name("Sustained/1000")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// What routing costs per message, with and without reading the envelope again.
void BM_Route(benchmark::State& state) {
  const bool reparse = state.range(0) == 1;
  LocalClientRegistry registry;
  auto [tx, rx] = async::make_channel<LocalOutgoing>();
  register_local_client(registry, "0b0d6d1e-7a55-4d6e-9a8f-1f7b8a1e2c3d", std::move(tx), true);
  const std::string envelope = R"({"type":"daemon_message","target_client_id":"0b0d6d1e-7a55-4d6e-9a8f-1f7b8a1e2c3d","payload":{"t":"chunk","session_id":"s-1","text":")" +
                               std::string(120, 'x') + R"("}})";
  const std::string payload = R"({"t":"chunk","session_id":"s-1","text":")" + std::string(120, 'x') + R"("})";
  for (auto _ : state) {
    if (reparse) {
      route_local_outbound(registry, outbound::text_message(envelope));
    } else {
      deliver_to_local_client(registry, std::string_view("0b0d6d1e-7a55-4d6e-9a8f-1f7b8a1e2c3d"),
                              outbound::text_message(payload));
    }
    benchmark::DoNotOptimize(rx.try_recv());
  }
  state.SetLabel(reparse ? "reparse" : "direct");
}
BENCHMARK(BM_Route)->Arg(1)->Arg(0);

void BM_Message(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  Folder folder;
  Server server(folder.path);
  asio::io_context context(1);
  auto guard = asio::make_work_guard(context);
  BenchPhone phone(context, server.port, server.credential);
  phone.no_delay();
  std::thread thread([&context] { context.run(); });
  const std::string text = R"({"t":"list_dir","path":"/)" + std::string(bytes - 26, 'p') + R"("})";
  std::promise<std::size_t>* answer = nullptr;
  phone.start([&answer](std::string_view reply) { answer->set_value(reply.size()); });
  for (auto _ : state) {
    std::promise<std::size_t> answered;
    answer = &answered;
    phone.send_kept(text);
    if (answered.get_future().get() < bytes) state.SkipWithError("the answer did not echo the path");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  phone.close_soon();
  guard.reset();
  thread.join();
}
BENCHMARK(BM_Message)->Name("Message")->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv::local

BENCHMARK_MAIN();
