// A full probe run (initialize, session/new, one prompt with 20,000 streamed
// message chunks), against the scripted agent on the official SDK and against
// a replay agent that answers from prepared text (the client's own share).
#include <benchmark/benchmark.h>

#include <string>

#include "acp/probe.h"
#include "async/runtime.h"

namespace {

constexpr int kChunks = 20000;

std::string stream_command() {
  return "QV_AGENT_CHUNKS=" + std::to_string(kChunks) + " node '" + std::string(QV_SOURCE_DIR) +
         "/tests/agents/scripted_agent.mjs' stream";
}

std::string replay_command() {
  return "/usr/bin/python3 '" + std::string(QV_SOURCE_DIR) + "/bench/acp/replay_agent.py' " + std::to_string(kChunks);
}

void run_probes(benchmark::State& state, const std::string& command) {
  qv::async::Runtime runtime;
  for (auto _ : state) {
    qv::acp::ProbeInputs inputs;
    inputs.command = command;
    inputs.cwd = "/tmp";
    inputs.prompt = "stream";
    qv::acp::AcpProbeReport report = runtime.block_on(qv::acp::run_acp_probe(std::move(inputs)));
    if (report.error || report.response_text.size() != 4u * kChunks) {
      state.SkipWithError(report.error ? report.error->c_str() : "short response");
      break;
    }
    benchmark::DoNotOptimize(report);
  }
  state.counters["chunks_per_second"] =
      benchmark::Counter(static_cast<double>(kChunks), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ProbeSdkAgent(benchmark::State& state) { run_probes(state, stream_command()); }
void BM_ProbeReplayAgent(benchmark::State& state) { run_probes(state, replay_command()); }

BENCHMARK(BM_ProbeSdkAgent)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ProbeReplayAgent)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
