// Reading phone messages: a typical prompt and a 64 KiB terminal input.
#include <benchmark/benchmark.h>

#include <string>

#include "json/reader.h"
#include "json/writer.h"
#include "protocol/client_message.h"
#include "protocol/relay_envelope.h"

namespace {

const std::string& prompt_text() {
  static const std::string text =
      R"({"t":"prompt","session_id":"9b2f6c1e-4d3a-4f8e-9a71-2c5d8e0f1a3b",)"
      R"("text":"Refactor the session store so that log recovery skips a torn last line, and add a test for it.\nKeep the public API unchanged.",)"
      R"("images":[],"attachments":[{"id":"att-1","kind":"file","mime_type":"text/plain","name":"notes.txt",)"
      R"("data":"VGhlIGxvZyBpcyBhcHBlbmQtb25seTsgYSBjcmFzaCBjYW4gbGVhdmUgYSBoYWxmIGxpbmUgYXQgdGhlIGVuZC4="}]})";
  return text;
}

const std::string& terminal_input_text() {
  static const std::string text = [] {
    std::string data;
    data.reserve(64 * 1024);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < 64 * 1024; ++i) data.push_back(alphabet[(i * 7 + i / 64) % 64]);
    return R"({"t":"terminal_input","session_id":"t-6f1d","data":")" + data + R"("})";
  }();
  return text;
}

void read_text(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto m = qv::protocol::parse_client_to_daemon_text(text);
    if (!m) state.SkipWithError("unreadable");
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_PromptText(benchmark::State& state) { read_text(state, prompt_text()); }
BENCHMARK(BM_PromptText);

void BM_TerminalInput64KiBText(benchmark::State& state) { read_text(state, terminal_input_text()); }
BENCHMARK(BM_TerminalInput64KiBText);

// The relay path: the envelope text, then the payload value.
void relay_read(benchmark::State& state, const std::string& message) {
  const std::string text = R"({"type":"client_message","client_id":"c-1","payload":)" + message + "}";
  for (auto _ : state) {
    auto env = qv::protocol::parse_relay_envelope(text);
    if (!env || !env->payload) state.SkipWithError("unreadable envelope");
    auto m = qv::protocol::client_to_daemon_from_value(std::move(*env->payload));
    if (!m) state.SkipWithError("unreadable message");
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_PromptRelay(benchmark::State& state) { relay_read(state, prompt_text()); }
BENCHMARK(BM_PromptRelay);

void BM_TerminalInput64KiBRelay(benchmark::State& state) { relay_read(state, terminal_input_text()); }
BENCHMARK(BM_TerminalInput64KiBRelay);

}  // namespace

BENCHMARK_MAIN();
