// The API layer alone (routes, pipeline, RestApi's conversion, the JSON
// reply) over a stand-in router that answers a stored reply, and the HTML
// test on its worst case.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <string>

#include "bench/api/bench_sessions.h"
#include "quillvane-api/models/validation.h"
#include "quillvane-api/server/api_router.h"
#include "rest_api/rest_api.h"

namespace {

using namespace qv;
namespace http = boost::beast::http;

json::Json history_page(int events) {
  json::Json history = json::Json::array();
  for (int i = 0; i < events; ++i) {
    history.push_back({{"type", i % 3 ? "agent_message" : "tool_call"},
                       {"ts", 1700000000000 + i},
                       {"text", std::string(120, 'a' + i % 26)}});
  }
  return {{"t", "session_history"}, {"session_id", "s"},       {"history", std::move(history)},
          {"history_start", 0},     {"history_total", events}, {"has_more_history", false}};
}

class NoBody final : public api::BodySource {
 public:
  async::Task<std::expected<std::string, api::BodyReadError>> read_body(std::size_t) override { co_return ""; }
};

// Serves `target` `state.iterations()` times against a router whose reply is
// a copy of `reply` (the router builds a fresh value per request too).
void serve_repeatedly(benchmark::State& state, const std::string& target, const json::Json& reply) {
  auto rest = std::make_shared<rest_api::RestApi>([&reply](router::RestRequest) -> async::Task<router::RestResponse> {
    co_return router::RestResponse{200, reply};
  });
  api::ApiRouter router = api::build_api_router(rest);
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "localhost");
  NoBody body;
  boost::asio::io_context io;
  std::size_t bytes = 0;
  for (auto _ : state) {
    boost::asio::co_spawn(io, router.serve(req, body), [&](std::exception_ptr, api::ApiResponse r) {
      if (r.status != 200) std::abort();
      bytes += r.body.size();
    });
    io.restart();
    io.run();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_GetSessions1000(benchmark::State& state) {
  json::Json list = json::Json::array();
  for (int i = 0; i < 1000; ++i) list.push_back(bench::session(i));
  serve_repeatedly(state, "/sessions", list);
}
BENCHMARK(BM_GetSessions1000)->Unit(benchmark::kMillisecond);

void BM_HistoryPage1200(benchmark::State& state) {
  serve_repeatedly(state, "/sessions/s/history?limit=1200", history_page(1200));
}
BENCHMARK(BM_HistoryPage1200)->Unit(benchmark::kMillisecond);

// "<<<<...": every "<" is read once; time grows with the length only.
void BM_ContainsHtmlOpenBrackets(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), '<');
  for (auto _ : state) benchmark::DoNotOptimize(api::contains_html(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ContainsHtmlOpenBrackets)->Range(1 << 16, 1 << 20)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
