#include "async/large_blocks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "async/runtime.h"

namespace qv::async {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = std::size_t{1} << 20;

bool eventually(auto done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

LargeBlocks::Limits limits(std::chrono::milliseconds idle = 10s) {
  return {.smallest = 1 * kMiB, .largest = 4 * kMiB, .total = 6 * kMiB, .idle = idle};
}

TEST(LargeBlocks, AKeptBlockServesRequestsFromItsSizeDownToHalfOfIt) {
  LargeBlocks blocks(limits());
  void* off = std::malloc(2 * kMiB);
  EXPECT_FALSE(blocks.keep(off, 2 * kMiB)) << "kept while off";
  std::free(off);

  blocks.enable();
  void* block = std::malloc(3 * kMiB);
  ASSERT_TRUE(blocks.keep(block, 3 * kMiB));
  EXPECT_EQ(blocks.take(3 * kMiB + kMiB), nullptr) << "a block smaller than asked for";
  EXPECT_EQ(blocks.take(kMiB), nullptr) << "a block over twice what was asked for";
  EXPECT_EQ(blocks.take(2 * kMiB), block);
  EXPECT_EQ(blocks.take(2 * kMiB), nullptr) << "one block given twice";
  EXPECT_EQ(blocks.kept_bytes(), 0u);

  // Sizes outside what is worth keeping are left to the caller; the largest
  // is kept, though the allocator gave it a little more.
  for (std::size_t size : {kMiB / 2, 4 * kMiB + 1}) {
    void* other = std::malloc(size);
    EXPECT_FALSE(blocks.keep(other, size)) << size;
    std::free(other);
  }
  void* largest = std::malloc(4 * kMiB);
  EXPECT_TRUE(blocks.keep(largest, 4 * kMiB));
  EXPECT_EQ(blocks.take(4 * kMiB), largest);
  std::free(largest);
  std::free(block);
}

TEST(LargeBlocks, TheTotalIsKeptByDroppingTheOldest) {
  LargeBlocks blocks(limits());
  blocks.enable();
  void* first = std::malloc(2 * kMiB);
  void* second = std::malloc(2 * kMiB);
  void* third = std::malloc(2 * kMiB + 4096);
  ASSERT_TRUE(blocks.keep(first, 2 * kMiB));
  std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(blocks.keep(second, 2 * kMiB));
  std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(blocks.keep(third, 2 * kMiB + 4096));
  EXPECT_EQ(blocks.kept_count(), 2u);
  EXPECT_LE(blocks.kept_bytes(), limits().total);
  std::set<void*> left{blocks.take(2 * kMiB), blocks.take(2 * kMiB)};
  EXPECT_EQ(left, (std::set<void*>{second, third}));
  std::free(second);
  std::free(third);
}

TEST(LargeBlocks, BlocksGoBackOnceIdleOrWhenTurnedOff) {
  LargeBlocks blocks(limits(1s));
  blocks.enable();
  ASSERT_TRUE(blocks.keep(std::malloc(2 * kMiB), 2 * kMiB));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(blocks.kept_count(), 1u) << "given back before it was idle";
  EXPECT_TRUE(eventually([&] { return blocks.kept_count() == 0; })) << "never given back";

  // A second holder keeps it on; the last one off frees what is kept.
  blocks.enable();
  blocks.disable();
  ASSERT_TRUE(blocks.keep(std::malloc(2 * kMiB), 2 * kMiB));
  blocks.disable();
  EXPECT_EQ(blocks.kept_count(), 0u);
  void* after = std::malloc(2 * kMiB);
  EXPECT_FALSE(blocks.keep(after, 2 * kMiB)) << "kept once off";
  std::free(after);
}

// The process's own, through operator new and delete, while a runtime runs.
TEST(LargeBlocks, AFreedLargeStringsBlockServesTheNextUntilIdle) {
  Runtime runtime;
  const void* first = nullptr;
  {
    std::string text(3 * kMiB, 'a');
    first = text.data();
  }
  {
    std::string next(3 * kMiB - 100, 'b');
    EXPECT_EQ(static_cast<const void*>(next.data()), first);
  }
  EXPECT_GE(large_blocks().kept_bytes(), 3 * kMiB);
  EXPECT_TRUE(eventually([] { return large_blocks().kept_bytes() == 0; })) << "kept past its idle second";
}

// A kept block is still freed memory to whoever freed it: under
// AddressSanitizer a read of it is reported, with the cache on as without.
TEST(LargeBlocksDeathTest, AFreedLargeBlockReadWhileKeptIsReported) {
  if (!LargeBlocks::poisons_kept) GTEST_SKIP() << "only an AddressSanitizer build poisons kept blocks";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto read_freed_string = [] {
    Runtime runtime;
    const volatile char* freed = nullptr;
    {
      std::string text(2 * kMiB, 'a');
      freed = text.data();
    }
    if (large_blocks().kept_bytes() < 2 * kMiB) {
      std::fprintf(stderr, "the block was not kept\n");
      std::_Exit(0);
    }
    std::fprintf(stderr, "read %c\n", freed[kMiB]);
  };
  EXPECT_DEATH(read_freed_string(), "use-after-poison");

  // A block taken for less than its size: what lies past the request stays
  // poisoned, as past the end of a block of that size.
  const auto write_past_request = [](std::size_t offset) {
    LargeBlocks blocks(limits());
    blocks.enable();
    ASSERT_TRUE(blocks.keep(std::malloc(3 * kMiB), 3 * kMiB));
    auto* taken = static_cast<volatile char*>(blocks.take(2 * kMiB));
    ASSERT_NE(taken, nullptr);
    taken[offset] = 'b';
    std::fprintf(stderr, "wrote at %zu\n", offset);
    std::free(const_cast<char*>(taken));
  };
  write_past_request(2 * kMiB - 1);
  EXPECT_DEATH(write_past_request(2 * kMiB), "use-after-poison");
}

}  // namespace
}  // namespace qv::async
