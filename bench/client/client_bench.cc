// The client message handler on the relay's one message loop:
//   - messages/s of a cheap admitted message (set_mode for a session that
//     does not exist, answered "unknown session"), from a plaintext client
//     and from an end-to-end-encrypted one (open, read, serve, seal the reply);
//   - the latency of a plaintext `auth` with 1, 100 and 1,000 paired devices,
//     the matching device last, so every row is walked (its store rewrite
//     syncs a file).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "async/channel.h"
#include "async/runtime.h"
#include "client/client_handler.h"
#include "core/base64.h"
#include "core/random.h"
#include "daemon/daemon_state.h"
#include "e2ee/sealed_frame.h"
#include "json/writer.h"
#include "pairing/pairing_context.h"
#include "terminal/terminal_manager.h"

namespace {

namespace fs = std::filesystem;
namespace msg = qv::protocol::to_daemon;
using qv::json::Json;
using namespace qv;

fs::path make_temp_dir() {
  std::string templ = (fs::temp_directory_path() / "qv-client-bench-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  return templ;
}

std::string random_text(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  if (!core::try_fill_random(raw)) std::abort();
  return core::base64url_encode(raw);
}

// A data directory whose store holds `devices` rows; the last one's
// credential is known. The others are rows with random salts and digests,
// written in one save.
struct Run {
  fs::path dir = make_temp_dir();
  std::string credential;
  std::string device_id;
  async::Runtime rt;
  daemon::DaemonState state;
  async::Receiver<outbound::WsMessage> rx;

  explicit Run(std::size_t devices) {
    pairing::PairingStore store{dir / pairing::kPairingStoreFileName, {}};
    for (std::size_t i = 0; i + 1 < devices; ++i) {
      store.devices.push_back(pairing::PairedDevice{.device_id = "device-" + std::to_string(i),
                                                    .device_name = "phone",
                                                    .credential_salt = random_text(16),
                                                    .credential_hash = random_text(32),
                                                    .created_at = "2026-01-01T00:00:00Z",
                                                    .last_seen_at = "2026-01-01T00:00:00Z"});
    }
    auto minted = pairing::mint_device_credential(store, pairing::ProfileType::Relay, "phone", std::nullopt);
    if (!minted) std::abort();
    credential = minted->credential;
    device_id = minted->device.device_id;
    auto made = daemon::new_relay_daemon_state({.daemon_id = "qv-bench", .config_dir = dir, .executor = rt.executor()});
    if (!made) std::abort();
    state = std::move(*made);
    auto [tx, receiver] = async::make_channel<outbound::WsMessage>();
    rx = std::move(receiver);
    outbound::replug_relay_outbound(*state.outbound, std::move(tx));
  }
  ~Run() {
    if (state.terminals->reaper) state.terminals->reaper->abort();
    fs::remove_all(dir);
  }

  client::ClientHandlerContext context() const { return daemon::client_handler_context(state, true); }
  void drain() {
    while (rx.try_recv()) {
    }
  }
};

// `make(i)` builds message i; a batch is built with the clock stopped.
template <class Make>
async::Task<void> serve_all(benchmark::State& state, Run& run, std::string client_id, Make make) {
  const client::ClientHandlerContext context = run.context();
  constexpr std::size_t kBatch = 1024;
  std::vector<protocol::ClientToDaemon> batch;
  std::size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      run.drain();
      batch.clear();
      for (std::size_t i = 0; i < kBatch; ++i) batch.push_back(make());
      next = 0;
      state.ResumeTiming();
    }
    client::Arrival arrival{client_id, context.arrivals->next()};
    co_await client::handle_client_message(context, std::move(arrival), std::move(batch[next++]));
  }
  run.drain();
  state.SetItemsProcessed(state.iterations());
}

const protocol::ClientToDaemon kSetMode = msg::SetMode{"no-such-session", "code"};

void BM_PlaintextMessage(benchmark::State& state) {
  Run run(1);
  if (!pairing::authorize_client(*run.state.pairing, "c", run.credential)) std::abort();
  run.rt.block_on(serve_all(state, run, "c", [] { return kSetMode; }));
}
BENCHMARK(BM_PlaintextMessage)->UseRealTime();

void BM_SealedMessage(benchmark::State& state) {
  Run run(1);
  // A channel as a handshake leaves it, and the phone's mirror of its keys.
  pairing::E2eeKeyState daemon_keys;
  if (!core::try_fill_random(daemon_keys.send_key.mutable_bytes()) ||
      !core::try_fill_random(daemon_keys.recv_key.mutable_bytes())) {
    std::abort();
  }
  pairing::E2eeKeyState phone{.send_key = daemon_keys.recv_key, .recv_key = daemon_keys.send_key};
  pairing::register_e2ee_channel(*run.state.pairing->e2ee_channels, "p", run.device_id, std::move(daemon_keys));
  if (!pairing::authorize_sealed_client(*run.state.pairing, "p", run.credential, run.device_id)) std::abort();
  const std::string inner = json::dump(Json{{"t", "set_mode"}, {"session_id", "no-such-session"}, {"mode_id", "code"}});
  run.rt.block_on(serve_all(state, run, "p", [&] {
    auto sealed = e2ee::seal_payload(phone, e2ee::FrameKind::Json, core::as_bytes(inner), e2ee::kJsonPayloadAad);
    return protocol::ClientToDaemon(msg::Enc{sealed.n, core::base64url_encode(sealed.sealed)});
  }));
}
BENCHMARK(BM_SealedMessage)->UseRealTime();

void BM_PlaintextAuth(benchmark::State& state) {
  Run run(static_cast<std::size_t>(state.range(0)));
  run.rt.block_on(serve_all(state, run, "c", [&] { return protocol::ClientToDaemon(msg::Auth{run.credential}); }));
  if (!pairing::is_client_authorized(*run.state.pairing, "c")) state.SkipWithError("auth refused");
}
BENCHMARK(BM_PlaintextAuth)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
