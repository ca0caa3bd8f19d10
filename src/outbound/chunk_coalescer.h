// A session's streamed agent text, gathered into runs so that a client gets
// one "chunk" message per run instead of one per agent piece. Runs are cut
// only when a piece arrives (no timer): by a piece for another target,
// session or kind, by age (chunk_flush_ms) or by size (past 16383 bytes),
// and by whoever calls flush_pending_chunk.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "outbound/client_connection.h"
#include "outbound/relay_outbound.h"

namespace qv::outbound {

__extension__ using Millis128 = unsigned __int128;

using MonoClock = std::chrono::steady_clock;

// A run of text received but not yet sent, for the client connection that
// was the session's reply target when it began: once that connection has
// ended, the run goes nowhere, whoever holds the id by then.
struct PendingChunk {
  ClientConnection target;
  std::string session_id;
  std::string kind;
  std::string data;
  MonoClock::time_point started_at;
};

// One per live session, under the session's awaitable lock.
struct ChunkCoalescer {
  std::optional<PendingChunk> pending;
  std::uint64_t chunks_in = 0;   // pieces received
  std::uint64_t frames_out = 0;  // "chunk" messages sent
};

// A run is sent once its data holds more than this many bytes.
inline constexpr std::size_t kChunkFlushMaxBytes = 16383;
inline constexpr Millis128 kDefaultChunkFlushMs = 80;

// QUILLVANE_DM_CHUNK_FLUSH_MS read afresh: an optional "+" then decimal digits
// within 128 bits; anything else (unset, empty, spaces, a sign alone) gives 80.
Millis128 chunk_flush_ms();
// The same rule on a given text (nullopt: unset).
Millis128 parse_chunk_flush_ms(std::optional<std::string_view> text);

// Sends the pending run, if any, as {"t":"chunk","session_id","kind","data"}
// to its target and counts it in frames_out; without a run it does nothing.
void flush_pending_chunk(ChunkCoalescer& coalescer, RelayOutbound& outbound);

// Adds one piece for `target`: counts it in chunks_in, flushes a run of
// another target, session or kind and starts a new one, or appends and
// flushes when the run is `flush_ms` old or too large. The first piece of a
// run always waits for the next.
void coalesce_piece(ChunkCoalescer& coalescer, RelayOutbound& outbound, const ClientConnection& target,
                    std::string_view session_id, std::string_view kind, std::string_view data,
                    MonoClock::time_point now, Millis128 flush_ms);

// The same for a "chunk" event's "kind", "session_id" and "data" (a missing
// or non-text key reads as ""), with chunk_flush_ms read now.
void coalesce_chunk(ChunkCoalescer& coalescer, RelayOutbound& outbound, const ClientConnection& target,
                    const json::Json& event, MonoClock::time_point now = MonoClock::now());

}  // namespace qv::outbound
