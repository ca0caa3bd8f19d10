#include "terminal/output_ring.h"

#include <utility>

namespace qv::terminal {

void append_output_chunk(OutputRing& ring, std::uint64_t seq, std::string bytes) {
  ring.total_bytes += bytes.size();
  ring.chunks.push_back({seq, std::move(bytes)});
  while (ring.total_bytes > kRingMaxBytes || ring.chunks.size() > kRingMaxChunks) {
    ring.total_bytes -= ring.chunks.front().bytes.size();
    ring.chunks.pop_front();
    ++ring.evictions;
  }
}

Replay replay_terminal_output(const OutputRing& ring, std::uint64_t from_seq) {
  Replay out;
  for (const auto& chunk : ring.chunks) {
    if (chunk.seq > from_seq) out.chunks.push_back(chunk);
  }
  // Computed modulo 2^64, as from_seq comes from the client unchecked.
  if (!ring.chunks.empty() && ring.chunks.front().seq > from_seq + 1) out.gap_start = ring.chunks.front().seq;
  return out;
}

}  // namespace qv::terminal
