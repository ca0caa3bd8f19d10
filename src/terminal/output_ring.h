// The replay buffer of one terminal: its latest numbered output chunks, kept
// for clients that attach later, bounded in count and bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace qv::terminal {

inline constexpr std::size_t kRingMaxChunks = 512;
inline constexpr std::uint64_t kRingMaxBytes = 2097152;  // 2 MiB

struct OutputChunk {
  std::uint64_t seq = 0;
  std::string bytes;
};

struct OutputRing {
  std::deque<OutputChunk> chunks;  // oldest first, seqs strictly increasing
  std::uint64_t total_bytes = 0;
  std::uint64_t evictions = 0;  // chunks ever dropped from the front
};

// Appends the chunk, then drops the oldest until the ring holds at most 512
// chunks and 2 MiB.
void append_output_chunk(OutputRing& ring, std::uint64_t seq, std::string bytes);

struct Replay {
  std::vector<OutputChunk> chunks;      // every held chunk after from_seq, oldest first
  std::optional<std::uint64_t> gap_start;  // the oldest held seq when output after from_seq was evicted
};

// Called with the ring's lock held by the caller.
Replay replay_terminal_output(const OutputRing& ring, std::uint64_t from_seq);

}  // namespace qv::terminal
