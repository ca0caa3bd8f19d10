// The store of local pairing codes on an injected clock and random source:
// lifetimes to the millisecond, the attempt count charged to the oldest live
// code, the draw's rejection and collision rules, and the claim notice.
#include <gtest/gtest.h>

#include <deque>
#include <regex>

#include "pairing/local_pairing_codes.h"

namespace qv::pairing {
namespace {

using ClaimKind = LocalClaimOutcome::Kind;

// A clock the test sets, and a random source that replays 24-bit numbers
// (then fails when they run out).
struct Fixture {
  std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(1000);
  std::shared_ptr<std::deque<std::uint32_t>> draws = std::make_shared<std::deque<std::uint32_t>>();

  SharedLocalPairingCodes make(std::uint64_t lifetime = 0, std::uint32_t limit = 0) {
    return new_local_pairing_codes(
        lifetime, limit, [now = now] { return *now; },
        [draws = draws](std::span<std::uint8_t> out) {
          if (draws->empty() || out.size() != 3) return false;
          const std::uint32_t n = draws->front();
          draws->pop_front();
          out[0] = static_cast<std::uint8_t>(n >> 16);
          out[1] = static_cast<std::uint8_t>(n >> 8);
          out[2] = static_cast<std::uint8_t>(n);
          return true;
        });
  }
};

TEST(LocalPairingCodes, ZeroMeansTheDefaults) {
  Fixture f;
  auto codes = f.make(0, 0);
  EXPECT_EQ(codes->lifetime_ms, 120000u);
  EXPECT_EQ(codes->attempt_limit, 5u);
}

TEST(LocalPairingCodes, ACodeLivesThroughItsExpiryMillisecondAndNotOneMore) {
  for (const auto& [elapsed, expected] :
       {std::pair{120000u, ClaimKind::Accepted}, std::pair{120001u, ClaimKind::Expired}}) {
    Fixture f;
    f.draws->push_back(123456);
    auto codes = f.make(120000, 5);
    ASSERT_EQ(begin_local_pairing(*codes).value(), "123456");
    *f.now += elapsed;
    EXPECT_EQ(claim_local_pairing_code(*codes, "123456").kind, expected) << elapsed;
  }
}

TEST(LocalPairingCodes, WrongClaimsCountDownThenWithdrawTheCode) {
  Fixture f;
  f.draws->push_back(654321);
  auto codes = f.make(120000, 5);
  ASSERT_TRUE(begin_local_pairing(*codes));
  const struct {
    std::string_view sent;
    ClaimKind kind;
    std::uint32_t left;
  } table[] = {
      {"000000", ClaimKind::WrongCode, 4}, {"", ClaimKind::WrongCode, 3}, {"1234567", ClaimKind::WrongCode, 2},
      {"65432", ClaimKind::WrongCode, 1},  {"111111", ClaimKind::TooManyAttempts, 0},
      {"654321", ClaimKind::Expired, 0},  // withdrawn: even the right code
  };
  for (const auto& row : table) {
    const auto outcome = claim_local_pairing_code(*codes, row.sent);
    EXPECT_EQ(outcome.kind, row.kind) << row.sent;
    EXPECT_EQ(outcome.attempts_left, row.left) << row.sent;
  }
}

TEST(LocalPairingCodes, TheRightCodeIsAcceptedAfterWrongTriesBelowTheLimitAndOnlyOnce) {
  Fixture f;
  f.draws->push_back(42);
  auto codes = f.make();
  ASSERT_EQ(begin_local_pairing(*codes).value(), "000042");  // leading zeros kept
  for (int i = 0; i < 4; ++i) EXPECT_EQ(claim_local_pairing_code(*codes, "999999").kind, ClaimKind::WrongCode);
  EXPECT_EQ(claim_local_pairing_code(*codes, "000042").kind, ClaimKind::Accepted);
  EXPECT_EQ(claim_local_pairing_code(*codes, "000042").kind, ClaimKind::Expired);
}

TEST(LocalPairingCodes, AWrongClaimIsChargedToTheOldestLiveCode) {
  Fixture f;
  f.draws->insert(f.draws->end(), {111111, 222222});
  auto codes = f.make();
  ASSERT_TRUE(begin_local_pairing(*codes));
  *f.now += 10;
  ASSERT_TRUE(begin_local_pairing(*codes));
  EXPECT_EQ(claim_local_pairing_code(*codes, "333333").attempts_left, 4u);
  EXPECT_EQ(codes->table.at("111111").wrong_attempts, 1u);
  EXPECT_EQ(codes->table.at("222222").wrong_attempts, 0u);
  // Once the older one has expired, the newer one pays.
  *f.now += 120000 - 10 + 1;
  EXPECT_EQ(claim_local_pairing_code(*codes, "333333").attempts_left, 4u);
  EXPECT_EQ(codes->table.count("111111"), 0u);
  EXPECT_EQ(codes->table.at("222222").wrong_attempts, 1u);
}

TEST(LocalPairingCodes, DrawsAtOrAboveTheCeilingAreDiscardedWithoutCounting) {
  Fixture f;
  // 16,000,000 and the largest 24-bit number are thrown away; 15,999,999
  // maps to "999999".
  f.draws->insert(f.draws->end(), {16'000'000, 0xFFFFFF, 15'999'999});
  auto codes = f.make();
  EXPECT_EQ(begin_local_pairing(*codes).value(), "999999");
}

TEST(LocalPairingCodes, SixtyFourCollidingCandidatesExhaustTheCodeSpace) {
  Fixture f;
  f.draws->push_back(7);
  auto codes = f.make();
  ASSERT_EQ(begin_local_pairing(*codes).value(), "000007");
  // 63 collisions and then a free code still succeed...
  for (int i = 0; i < 63; ++i) f.draws->push_back(1'000'007);
  f.draws->push_back(8);
  EXPECT_EQ(begin_local_pairing(*codes).value(), "000008");
  // ...64 in a row do not, with draws above the ceiling in between not counted.
  for (int i = 0; i < 64; ++i) {
    f.draws->push_back(16'500'000);
    f.draws->push_back(7);
  }
  f.draws->push_back(9);
  auto exhausted = begin_local_pairing(*codes);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error(), LocalPairingError::CodeSpaceExhausted);
  EXPECT_EQ(local_pairing_error_text(exhausted.error()), "could not allocate a unique code");
  EXPECT_EQ(f.draws->size(), 1u);
  EXPECT_EQ(codes->table.size(), 2u);
}

TEST(LocalPairingCodes, NoRandomBytesIsAnRngFailureAndInsertsNothing) {
  Fixture f;
  auto codes = f.make();
  auto failed = begin_local_pairing(*codes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), LocalPairingError::Rng);
  EXPECT_EQ(local_pairing_error_text(failed.error()), "secure RNG failure");
  EXPECT_TRUE(codes->table.empty());
}

TEST(LocalPairingCodes, ExpiredCodesArePrunedByTheNextOperationAndCanBeDrawnAgain) {
  Fixture f;
  f.draws->insert(f.draws->end(), {5, 5});
  auto codes = f.make(100, 5);
  ASSERT_TRUE(begin_local_pairing(*codes));
  *f.now += 101;
  EXPECT_EQ(begin_local_pairing(*codes).value(), "000005");
  EXPECT_EQ(codes->table.size(), 1u);
  EXPECT_EQ(codes->table.at("000005").issued_at, *f.now);
}

TEST(LocalPairingCodes, TheOperatingSystemSourceGivesSixDigitCodes) {
  auto codes = new_local_pairing_codes(0, 0);
  for (int i = 0; i < 50; ++i) {
    auto code = begin_local_pairing(*codes);
    ASSERT_TRUE(code);
    EXPECT_TRUE(std::regex_match(*code, std::regex("[0-9]{6}"))) << *code;
  }
  EXPECT_EQ(codes->table.size(), 50u);
}

TEST(LocalPairingCodes, TheWatcherOfAClaimedCodeHearsOfItOnce) {
  Fixture f;
  auto codes = f.make();
  auto claims = watch_local_pairing_code(*codes, "123456");
  report_local_pairing_claimed(*codes, "654321", {"other", "m"});  // nobody watches it
  report_local_pairing_claimed(*codes, "123456", {"Pixel", "desk"});
  auto heard = claims.try_recv();
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->device_name, "Pixel");
  EXPECT_EQ(heard->machine_name, "desk");
  EXPECT_EQ(claims.try_recv().error(), async::TryRecvError::closed);
  // A dropped watch closes its channel without a notice.
  auto dropped = watch_local_pairing_code(*codes, "222222");
  unwatch_local_pairing_code(*codes, "222222");
  EXPECT_EQ(dropped.try_recv().error(), async::TryRecvError::closed);
  EXPECT_TRUE(codes->watchers.empty());
}

}  // namespace
}  // namespace qv::pairing
