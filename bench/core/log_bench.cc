#include <benchmark/benchmark.h>

#include "core/log.h"
#include "core/log_capture.h"
#include "core/log_format.h"

namespace qv::core::log {
namespace {

// A filtered-out event must cost next to nothing: no formatting, no locking.
void BM_DisabledDebug(benchmark::State& state) {
  LogCapture capture("info,quillvane::relay=warn");
  std::string id = "qv-0123456789abcdef0123456789abcdef";
  for (auto _ : state) {
    debug("quillvane::session", "chunk flushed", {{"session_id", id}, {"bytes", 1234}});
  }
}
BENCHMARK(BM_DisabledDebug);

void BM_FormatLine(benchmark::State& state) {
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  std::string id = "qv-0123456789abcdef0123456789abcdef";
  for (auto _ : state) {
    auto line = format_line(now, Level::Info, "quillvane::relay", "relay connected",
                            {{"daemon_id", id}, {"attempt", 2}, {"error", "connection reset by peer"}}, false);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FormatLine);

}  // namespace
}  // namespace qv::core::log

BENCHMARK_MAIN();
