#include "outbound/chunk_coalescer.h"

#include <utility>

#include "core/env.h"
#include "outbound/daemon_message.h"

namespace qv::outbound {
namespace {

std::string_view string_field(const json::Json& event, const char* key) {
  if (!event.is_object()) return {};
  auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace

Millis128 parse_chunk_flush_ms(std::optional<std::string_view> text) {
  if (!text) return kDefaultChunkFlushMs;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kDefaultChunkFlushMs;
  constexpr Millis128 kMax = ~Millis128{0};
  Millis128 value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultChunkFlushMs;
    auto d = static_cast<unsigned>(c - '0');
    if (value > (kMax - d) / 10) return kDefaultChunkFlushMs;
    value = value * 10 + d;
  }
  return value;
}

Millis128 chunk_flush_ms() {
  auto text = core::env_var("QUILLVANE_DM_CHUNK_FLUSH_MS");
  if (!text) return kDefaultChunkFlushMs;
  return parse_chunk_flush_ms(std::string_view(*text));
}

void flush_pending_chunk(ChunkCoalescer& coalescer, RelayOutbound& outbound) {
  if (!coalescer.pending) return;
  PendingChunk run = std::move(*coalescer.pending);
  coalescer.pending.reset();
  json::Json message = json::Json::object();
  message["t"] = "chunk";
  message["session_id"] = std::move(run.session_id);
  message["kind"] = std::move(run.kind);
  message["data"] = std::move(run.data);
  send_daemon_message(outbound, run.target, std::move(message));
  ++coalescer.frames_out;
}

void coalesce_piece(ChunkCoalescer& coalescer, RelayOutbound& outbound, const ClientConnection& target,
                    std::string_view session_id, std::string_view kind, std::string_view data,
                    MonoClock::time_point now, Millis128 flush_ms) {
  ++coalescer.chunks_in;
  auto& run = coalescer.pending;
  if (!run || run->target != target || run->kind != kind || run->session_id != session_id) {
    flush_pending_chunk(coalescer, outbound);
    run = PendingChunk{target, std::string(session_id), std::string(kind), std::string(data), now};
    return;
  }
  run->data += data;
  auto age_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - run->started_at).count();
  // A clock that went backwards counts as age 0.
  Millis128 age_ms = age_ns > 0 ? static_cast<Millis128>(age_ns) / 1'000'000 : 0;
  if (age_ms >= flush_ms || run->data.size() > kChunkFlushMaxBytes) {
    flush_pending_chunk(coalescer, outbound);
  }
}

void coalesce_chunk(ChunkCoalescer& coalescer, RelayOutbound& outbound, const ClientConnection& target,
                    const json::Json& event, MonoClock::time_point now) {
  coalesce_piece(coalescer, outbound, target, string_field(event, "session_id"), string_field(event, "kind"),
                 string_field(event, "data"), now, chunk_flush_ms());
}

}  // namespace qv::outbound
