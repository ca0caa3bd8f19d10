#include "terminal/output_ring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::terminal {
namespace {

OutputRing ring_of(std::uint64_t first, std::uint64_t last, std::size_t bytes = 1) {
  OutputRing ring;
  for (std::uint64_t seq = first; seq <= last; ++seq) append_output_chunk(ring, seq, std::string(bytes, 'x'));
  return ring;
}

std::vector<std::uint64_t> seqs(const Replay& r) {
  std::vector<std::uint64_t> out;
  for (const auto& c : r.chunks) out.push_back(c.seq);
  return out;
}

TEST(OutputRing, EvictsBeyond512ChunksAnd2MiB) {
  OutputRing by_count = ring_of(1, 513);
  EXPECT_EQ(by_count.chunks.size(), 512u);
  EXPECT_EQ(by_count.chunks.front().seq, 2u);
  EXPECT_EQ(by_count.evictions, 1u);
  EXPECT_EQ(by_count.total_bytes, 512u);

  OutputRing by_bytes = ring_of(1, 65, 32768);  // 65 × 32 KiB = 2 MiB + 32 KiB
  EXPECT_EQ(by_bytes.total_bytes, 2097152u);
  EXPECT_EQ(by_bytes.chunks.size(), 64u);
  EXPECT_EQ(by_bytes.chunks.front().seq, 2u);
  EXPECT_EQ(by_bytes.evictions, 1u);

  OutputRing odd;
  append_output_chunk(odd, 1, std::string(2097152, 'a'));
  append_output_chunk(odd, 2, std::string(1, 'b'));
  EXPECT_EQ(odd.chunks.size(), 1u);
  EXPECT_EQ(odd.chunks.front().seq, 2u);
  EXPECT_EQ(odd.total_bytes, 1u);
}

TEST(OutputRing, ReplayCopiesAfterFromSeqAndReportsEvictedGap) {
  struct Case {
    std::uint64_t first, last, from;
    std::vector<std::uint64_t> expected;
    std::optional<std::uint64_t> gap;
  };
  const std::vector<Case> cases = {
      {1, 4, 0, {1, 2, 3, 4}, std::nullopt},
      {5, 7, 3, {5, 6, 7}, 5},
      {5, 7, 4, {5, 6, 7}, std::nullopt},
      {5, 7, 7, {}, std::nullopt},
      {5, 7, 9, {}, std::nullopt},
      {7, 9, 0, {7, 8, 9}, 7},
      // from_seq at the top of the range wraps: every chunk is past it.
      {5, 7, UINT64_MAX, {}, 5},
  };
  for (const auto& c : cases) {
    Replay r = replay_terminal_output(ring_of(c.first, c.last), c.from);
    EXPECT_EQ(seqs(r), c.expected) << c.first << ".." << c.last << " from " << c.from;
    EXPECT_EQ(r.gap_start, c.gap) << c.first << ".." << c.last << " from " << c.from;
  }
  Replay empty = replay_terminal_output(OutputRing{}, 3);
  EXPECT_TRUE(empty.chunks.empty());
  EXPECT_FALSE(empty.gap_start);
}

}  // namespace
}  // namespace qv::terminal
