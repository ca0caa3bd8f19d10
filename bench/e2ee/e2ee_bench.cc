// End-to-end encryption costs beside raw OpenSSL ChaCha20-Poly1305 on the same
// sizes: sealing and opening through a channel's key state, sealing a binary
// history frame, the text path of a "daemon_message" (sealed, then its "c"
// decoded and opened), the handshake with its identity file read, and the
// pass-through of a message for a client without a channel.
//
//   build/NAME-rel/bench/e2ee/qv_e2ee_bench
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "core/aead.h"
#include "core/base64.h"
#include "core/random.h"
#include "core/x25519.h"
#include "e2ee/channel_sealer.h"
#include "e2ee/e2ee_context.h"
#include "e2ee/e2ee_identity.h"
#include "e2ee/handshake.h"
#include "e2ee/key_schedule.h"
#include "e2ee/sealed_frame.h"
#include "json/reader.h"
#include "json/writer.h"
#include "outbound/daemon_message.h"
#include "outbound/relay_outbound.h"
#include "pairing/pairing_context.h"
#include "records/binary_history.h"

namespace qv::e2ee {
namespace {

using outbound::WsMessage;

std::shared_ptr<pairing::E2eeKeyCell> fresh_cell() {
  return std::make_shared<pairing::E2eeKeyCell>(pairing::E2eeKeyState{
      .send_key = core::SecretKey(core::random_array<32>()), .recv_key = core::SecretKey(core::random_array<32>())});
}

void set_bytes(benchmark::State& state, std::size_t per_iteration) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * per_iteration));
}

// Raw OpenSSL: one EVP context per message, sealing into a buffer made once;
// the cipher named the usual way (looked up at every init), or fetched once.
void raw_openssl_seal(benchmark::State& state, const EVP_CIPHER* cipher) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const auto key = core::random_array<32>();
  const auto iv = core::random_array<12>();
  const std::vector<std::uint8_t> plain(size, 0x61);
  const std::uint8_t aad[2] = {1, 1};
  std::vector<std::uint8_t> out(size + 16);
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, cipher != nullptr ? cipher : EVP_chacha20_poly1305(), nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(ctx, nullptr, &len, aad, 2);
    EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(size));
    EVP_EncryptFinal_ex(ctx, out.data() + size, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + size);
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, size);
}

void BM_RawOpenSslSeal(benchmark::State& state) { raw_openssl_seal(state, nullptr); }
BENCHMARK(BM_RawOpenSslSeal)->Arg(200)->Arg(16384)->Arg(1 << 20);

void BM_RawOpenSslSealFetched(benchmark::State& state) {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  raw_openssl_seal(state, cipher);
}
BENCHMARK(BM_RawOpenSslSealFetched)->Arg(200)->Arg(16384)->Arg(1 << 20);

// seal_payload under the channel's key-state mutex, a new sealed buffer each time.
void BM_SealThroughKeyState(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  auto cell = fresh_cell();
  const std::string plain(size, 'a');
  for (auto _ : state) {
    std::lock_guard lock(cell->mutex);
    SealedPayload sealed = seal_payload(cell->state, FrameKind::Json, core::as_bytes(plain), kJsonPayloadAad);
    benchmark::DoNotOptimize(sealed.sealed.data());
  }
  set_bytes(state, size);
}
BENCHMARK(BM_SealThroughKeyState)->Arg(200)->Arg(16384)->Arg(1 << 20);

// open_sealed_frame of a device frame (its counter put back after each open).
void BM_OpenThroughKeyState(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  auto cell = fresh_cell();
  const std::string plain(size, 'a');
  const core::Bytes sealed = core::chacha20poly1305_seal(cell->state.recv_key, e2ee_nonce(FrameKind::Json, 1),
                                                         core::as_bytes(plain), kJsonPayloadAad)
                                 .value();
  for (auto _ : state) {
    auto opened = open_sealed_frame(core::ByteView(sealed), cell, 1);
    if (!opened) state.SkipWithError("did not open");
    benchmark::DoNotOptimize(opened->data());
    cell->state.recv_counter = 0;
  }
  set_bytes(state, size);
}
BENCHMARK(BM_OpenThroughKeyState)->Arg(200)->Arg(16384)->Arg(1 << 20);

// Messages handed to the sealer are consumed: copies are made ahead in
// batches, outside the timing.
class MessageRing {
 public:
  // Batches of 64 (a pause of the timer costs about 2 us), at most 4 MiB of copies.
  explicit MessageRing(WsMessage original)
      : original_(std::move(original)), ring_(std::clamp<std::size_t>((4u << 20) / original_.data.size(), 4, 64)) {}
  WsMessage take(benchmark::State& state) {
    if (next_ == ring_.size()) {
      state.PauseTiming();
      for (auto& m : ring_) m = original_;
      next_ = 0;
      state.ResumeTiming();
    }
    return std::move(ring_[next_++]);
  }

 private:
  WsMessage original_;
  std::vector<WsMessage> ring_;
  std::size_t next_ = ring_.size();
};

// The channel table with `others` channels beside the target's.
pairing::SharedE2eeChannelTable table_with(bool target_has_channel, int others) {
  auto table = std::make_shared<pairing::E2eeChannelTable>();
  for (int i = 0; i < others; ++i) {
    pairing::register_e2ee_channel(*table, "other-" + std::to_string(i), "d",
                                   pairing::E2eeKeyState{.send_key = core::SecretKey(core::random_array<32>()),
                                                         .recv_key = core::SecretKey(core::random_array<32>())});
  }
  if (target_has_channel) {
    pairing::register_e2ee_channel(*table, "target", "d",
                                   pairing::E2eeKeyState{.send_key = core::SecretKey(core::random_array<32>()),
                                                         .recv_key = core::SecretKey(core::random_array<32>())});
  }
  return table;
}

// A binary history frame of `size` bytes in all for the target client.
std::string history_frame(std::size_t size) {
  const std::string metadata =
      R"({"type":"binary_history","payload_type":"session_history","session_id":"s1","target_client_id":"target"})";
  return core::to_string(records::build_binary_history_frame(
      metadata, core::Bytes(size - records::kFrameHeaderBytes - metadata.size(), 0x5a)));
}

void BM_SealBinaryHistoryFrame(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  auto table = table_with(true, 100);
  MessageRing ring(outbound::binary_message(history_frame(size)));
  for (auto _ : state) {
    WsMessage sealed = seal_for_e2ee_client(ring.take(state), *table);
    benchmark::DoNotOptimize(sealed.data.data());
  }
  set_bytes(state, size);
}
BENCHMARK(BM_SealBinaryHistoryFrame)->Arg(200)->Arg(16384)->Arg(1 << 20);

// A "daemon_message" whose payload is `size` bytes of compact JSON, as the
// daemon's own writer lays it out (noting where its payload stands).
WsMessage daemon_message_of(std::size_t size, const std::string& target) {
  json::Json payload = json::Json::object({{"t", "chunk"}, {"session_id", "s1"}, {"text", ""}});
  const std::size_t frame = json::dump(payload).size();
  payload["text"] = std::string(size > frame ? size - frame : 0, 'x');
  return outbound::daemon_message({target}, std::move(payload));
}

void BM_SealDaemonMessageText(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  auto table = table_with(true, 100);
  MessageRing ring(daemon_message_of(size, "target"));
  for (auto _ : state) {
    WsMessage sealed = seal_for_e2ee_client(ring.take(state), *table);
    benchmark::DoNotOptimize(sealed.data.data());
  }
  set_bytes(state, size);
}
BENCHMARK(BM_SealDaemonMessageText)->Arg(200)->Arg(16384)->Arg(1 << 20);

// The sink's whole path for a message to a client authorized over a channel,
// while 100 others hold one: the decision (the client's channel and its
// authorization looked up) and the seal.
void BM_DecideAndSealDaemonMessageText(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  auto context = std::make_shared<pairing::PairingContext>("qv-bench", "bench",
                                                           pairing::PairingStore{"/nonexistent/pairings.json", {}});
  for (int i = 0; i <= 100; ++i) {
    pairing::register_e2ee_channel(*context->e2ee_channels, i == 100 ? "target" : "other-" + std::to_string(i), "d",
                                   pairing::E2eeKeyState{.send_key = core::SecretKey(core::random_array<32>()),
                                                         .recv_key = core::SecretKey(core::random_array<32>())});
  }
  pairing::record_client_authorization(*context, "target", pairing::VerifiedDevice{"d", pairing::ProfileType::Relay});
  WsMessage message = daemon_message_of(size, "target");
  message.admission = pairing::client_admission(*context, "target");
  MessageRing ring(std::move(message));
  for (auto _ : state) {
    std::optional<WsMessage> sealed = prepare_for_e2ee_client(ring.take(state), *context);
    if (!sealed) state.SkipWithError("dropped");
    benchmark::DoNotOptimize(sealed->data.data());
  }
  set_bytes(state, size);
}
BENCHMARK(BM_DecideAndSealDaemonMessageText)->Arg(200)->Arg(16384);

// The same envelope as bare text (not laid out by the writer): read whole,
// the payload written again and sealed.
void BM_SealForeignDaemonMessageText(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  auto table = table_with(true, 100);
  MessageRing ring(outbound::text_message(daemon_message_of(size, "target").data));
  for (auto _ : state) {
    WsMessage sealed = seal_for_e2ee_client(ring.take(state), *table);
    benchmark::DoNotOptimize(sealed.data.data());
  }
  set_bytes(state, size);
}
BENCHMARK(BM_SealForeignDaemonMessageText)->Arg(200)->Arg(16384);

// The phone's sealed `enc` as the client handler gets it: "c" decoded, then opened.
void BM_OpenEncText(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  auto cell = fresh_cell();
  const std::string plain = json::dump(json::parse(daemon_message_of(size, "target").data).value()["payload"]);
  const std::string c = core::base64url_encode(core::chacha20poly1305_seal(
      cell->state.recv_key, e2ee_nonce(FrameKind::Json, 1), core::as_bytes(plain), kJsonPayloadAad).value());
  for (auto _ : state) {
    auto sealed = core::base64url_decode(c);
    auto opened = open_sealed_frame(sealed ? std::optional(core::ByteView(*sealed)) : std::nullopt, cell, 1);
    if (!opened) state.SkipWithError("did not open");
    benchmark::DoNotOptimize(opened->data());
    cell->state.recv_counter = 0;
  }
  set_bytes(state, plain.size());
}
BENCHMARK(BM_OpenEncText)->Arg(200)->Arg(16384)->Arg(1 << 20);

// A message for a client without a channel while 1,000 others have one: it
// leaves as it came, after one table lookup and no parse.
void BM_PassThroughWithoutChannel(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  auto table = table_with(false, 1000);
  const WsMessage message = daemon_message_of(size, "target");
  MessageRing ring(message);
  if (seal_for_e2ee_client(message, *table).data != message.data) state.SkipWithError("changed");
  for (auto _ : state) {
    WsMessage out = seal_for_e2ee_client(ring.take(state), *table);
    benchmark::DoNotOptimize(out.data.data());
  }
  set_bytes(state, size);
}
BENCHMARK(BM_PassThroughWithoutChannel)->Arg(200)->Arg(16384);

// What one parse of that envelope would cost, for comparison.
void BM_ParseEnvelopeForComparison(benchmark::State& state) {
  const std::string text = daemon_message_of(static_cast<std::size_t>(state.range(0)), "target").data;
  for (auto _ : state) {
    auto parsed = json::parse(text);
    benchmark::DoNotOptimize(parsed->size());
  }
  set_bytes(state, text.size());
}
BENCHMARK(BM_ParseEnvelopeForComparison)->Arg(200)->Arg(16384);

// One respond_e2ee_handshake: identity read from its file, ephemeral key,
// three DH terms, HKDF, confirm, registration (the client is forgotten again
// after each round; the sink has nothing plugged, so replies are counted and dropped).
void BM_RespondHandshake(benchmark::State& state) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qv-e2ee-bench-" + std::to_string(::getpid()));
  auto context = std::make_shared<pairing::PairingContext>("qv-bench", "bench",
                                                           pairing::PairingStore{dir / "pairings.json", {}});
  auto e2ee = new_e2ee_context(dir, context, "quillvane::relay");
  if (!mint_e2ee_identity(e2ee->identity_path)) state.SkipWithError("mint failed");
  auto device = core::x25519_generate().value();
  std::string device_id;
  {
    auto store = context->store.lock();
    store->devices.push_back(pairing::PairedDevice{.device_id = "device-1", .device_pubkey = core::base64url_encode(device.public_key), .e2ee = true});
    device_id = "device-1";
  }
  const std::string eph_pub = core::base64url_encode(core::x25519_generate().value().public_key);
  outbound::RelayOutbound sink;
  for (auto _ : state) {
    respond_e2ee_handshake(*context, e2ee.get(), sink, "client", device_id, eph_pub);
    pairing::forget_client(*context, "client");
  }
  if (sink.dropped() != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("a handshake failed");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RespondHandshake)->Unit(benchmark::kMicrosecond);

// One raw X25519 derive through OpenSSL, keys already loaded.
void BM_RawX25519Derive(benchmark::State& state) {
  auto own = core::random_array<32>();
  auto peer = core::x25519_generate().value().public_key;
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, own.data(), 32);
  EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32);
  std::uint8_t out[32];
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    std::size_t len = 32;
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, theirs);
    EVP_PKEY_derive(ctx, out, &len);
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  EVP_PKEY_free(theirs);
  EVP_PKEY_free(key);
}
BENCHMARK(BM_RawX25519Derive)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::e2ee

int main(int argc, char** argv) {
  // The batches of message copies would otherwise have glibc hand memory back
  // to the system and fault it in again, which is the allocator's cost, not
  // the sealer's: keep freed memory in the process, as a long-running daemon's
  // heap does.
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
