// GET /sessions through the whole local server (listener, credential guard,
// API pipeline, RestApi, the real management router over 1,000 stored
// sessions), against the same server answering a fixed reply of the same
// size: a one-session list padded to the same length, from a stand-in router.
// Each benchmark thread keeps one keep-alive loopback connection; the
// requests/s of both runs over the same number of connections make the ratio.
//   LocalGetSessions/real/threads:N   LocalGetSessions/fixed/threads:N
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <filesystem>
#include <future>
#include <optional>

#include "bench/api/bench_sessions.h"
#include "async/oneshot.h"
#include "async/runtime.h"
#include "daemon/daemon_state.h"
#include "json/writer.h"
#include "local/local_server.h"
#include "pairing/pairing_store.h"
#include "quillvane-api/server/api_router.h"
#include "rest_api/rest_api.h"
#include "router/dispatch.h"

namespace qv::local {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr int kStoredSessions = 1000;

// A local run over a temporary home with 1,000 stored sessions, served on loopback.
class Server {
 public:
  Server() {
    char pattern[] = "/tmp/qv-local-api-bench-XXXXXX";
    home_ = ::mkdtemp(pattern);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("QUILLVANE_DM_SESSIONS_DIR");
    const auto data_dir = home_ / ".quillvane";
    std::filesystem::create_directories(data_dir);
    auto store = pairing::open_pairing_store(data_dir);
    credential = pairing::mint_device_credential(*store, pairing::ProfileType::Local, "bench", std::nullopt)->credential;
    state_ = *daemon::new_local_daemon_state({.daemon_id = "qv-bench",
                                              .config_dir = data_dir,
                                              .terminal_detached_ttl_ms = 60000,
                                              .acp_idle_suspend_ms = 0,
                                              .executor = runtime_.executor()});
    for (int i = 0; i < kStoredSessions; ++i) {
      state_.sessions->records->persist_session_record_blocking(bench::session(i), {}, std::nullopt);
    }
    auto acceptor = bind_local_listener(runtime_.executor(), 0);
    port = acceptor->local_endpoint().port();
    acceptor_.emplace(std::move(*acceptor));
    router_ = build_local_router(state_);
    real_api_ = *router_->api;
    auto [stop_tx, stop_rx] = async::make_oneshot<bool>();
    stop_ = std::move(stop_tx);
    served_ = std::async(std::launch::async, [this, rx = std::move(stop_rx)]() mutable {
      auto wait = [](async::OneShotReceiver<bool> r) -> async::Task<void> { co_await r.recv(); };
      runtime_.block_on(serve_local_http(*acceptor_, router_, wait(std::move(rx))));
    });
  }
  ~Server() {
    stop_->send(true);
    served_.wait();
    std::filesystem::remove_all(home_);
  }

  // The real router's reply, as the stand-in's fixed one is made to match.
  router::RestResponse real_reply() {
    router::RestRequest request;
    request.method = "GET";
    request.path = "/sessions";
    return runtime_.block_on(router::dispatch_management_request(*state_.sessions, std::move(request)));
  }

  // Switched between runs only, while no request is in flight.
  void use_real() { router_->api = std::make_unique<api::ApiRouter>(*real_api_); }
  void use_fixed(json::Json reply) {
    auto fixed = std::make_shared<json::Json>(std::move(reply));
    router_->api = std::make_unique<api::ApiRouter>(api::build_api_router(std::make_shared<rest_api::RestApi>(
        [fixed](router::RestRequest) -> async::Task<router::RestResponse> {
          co_return router::RestResponse{200, *fixed};
        })));
  }

  std::string credential;
  std::uint16_t port = 0;

 private:
  std::filesystem::path home_;
  async::Runtime runtime_;
  daemon::DaemonState state_;
  std::optional<tcp::acceptor> acceptor_;
  std::shared_ptr<LocalRouter> router_;
  std::optional<api::ApiRouter> real_api_;
  std::optional<async::OneShotSender<bool>> stop_;
  std::future<void> served_;
};

// One keep-alive client connection.
class Client {
 public:
  explicit Client(const Server& server) : stream_(io_) {
    stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port));
    request_.set(http::field::host, "127.0.0.1");
    request_.set(kCredentialHeader, server.credential);
  }
  // The reply's body size; 0 on any failure.
  std::size_t get_sessions() {
    beast::error_code ec;
    http::write(stream_, request_, ec);
    if (ec) return 0;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    http::read(stream_, buffer_, parser, ec);
    if (ec || parser.get().result() != http::status::ok) return 0;
    return parser.get().body().size();
  }

 private:
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::empty_body> request_{http::verb::get, "/sessions", 11};
};

Server& server() {
  static Server instance;
  return instance;
}

std::size_t real_size() {
  static const std::size_t size = [] {
    server().use_real();
    return Client(server()).get_sessions();
  }();
  return size;
}

// One stored session whose `cwd` is padded until the API's reply to the
// one-element list is exactly as long as the real one.
json::Json fixed_reply() {
  const std::size_t target = real_size();
  json::Json list = json::Json::array();
  list.push_back(server().real_reply().body.at(0));
  std::string& cwd = list[0]["cwd"].get_ref<std::string&>();
  for (int round = 0; round < 3; ++round) {
    server().use_fixed(list);
    const std::size_t got = Client(server()).get_sessions();
    if (got == target || got == 0) break;
    cwd.resize(cwd.size() + target - got, 'x');
  }
  return list;
}

void run_requests(benchmark::State& state, std::size_t expected_size) {
  if (expected_size == 0) {
    state.SkipWithError("GET /sessions failed");
    return;
  }
  Client client(server());
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::size_t size = client.get_sessions();
    if (size != expected_size) {
      state.SkipWithError("unexpected reply");
      break;
    }
    bytes += size;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_LocalGetSessionsReal(benchmark::State& state) {
  if (state.thread_index() == 0) server().use_real();
  run_requests(state, real_size());
}

void BM_LocalGetSessionsFixed(benchmark::State& state) {
  static const json::Json reply = fixed_reply();
  if (state.thread_index() == 0) server().use_fixed(reply);
  run_requests(state, real_size());
}

}  // namespace
}  // namespace qv::local

// Threads start together after the first thread's switch: a run never mixes the two.
BENCHMARK(qv::local::BM_LocalGetSessionsReal)->Name("LocalGetSessions/real")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(qv::local::BM_LocalGetSessionsFixed)->Name("LocalGetSessions/fixed")->ThreadRange(1, 8)->UseRealTime();

BENCHMARK_MAIN();
