// Costs on the prompt path: building the agent's content blocks, the live
// session description written with every record, and resolving a command.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/base64.h"
#include "session/agent_commands.h"
#include "session/prompt_content.h"
#include "session/session_record.h"

namespace {

using qv::json::Json;

void BM_PromptBlocks(benchmark::State& state) {
  std::string text(static_cast<size_t>(state.range(0)), 'a');
  std::vector<std::uint8_t> raw(static_cast<size_t>(state.range(0)), 'x');
  qv::protocol::PromptAttachment file{std::nullopt, "file", "text/plain", std::string("notes.txt"), qv::core::base64_encode(raw)};
  std::vector<qv::protocol::PromptAttachment> attachments{file};
  for (auto _ : state) {
    auto blocks = qv::session::prompt_attachment_blocks(text, attachments, {});
    benchmark::DoNotOptimize(blocks);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_PromptBlocks)->Arg(1 << 10)->Arg(1 << 20);

void BM_LiveSessionInfo(benchmark::State& state) {
  std::vector<Json> events;
  for (int i = 0; i < state.range(0); ++i) {
    events.push_back(Json{{"t", i % 10 == 0 ? "user_message" : "chunk"}, {"session_id", "s1"}, {"data", "hello"}});
  }
  qv::acp::AgentSurface surface;
  qv::session::TurnState turn;
  for (auto _ : state) {
    auto info = qv::session::live_session_info_json("s1", "agent", "/tmp", 1, 2, events, surface, turn);
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_LiveSessionInfo)->Arg(100)->Arg(10000);

void BM_ResolveFromEnvironmentText(benchmark::State& state) {
  auto commands = qv::session::parse_agent_commands("a=node '/opt/my agents/a.mjs' --acp,b=b-agent");
  for (auto _ : state) {
    auto r = qv::session::resolve_agent_command(std::nullopt, commands, std::nullopt, "a", std::nullopt);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResolveFromEnvironmentText);

}  // namespace

BENCHMARK_MAIN();
