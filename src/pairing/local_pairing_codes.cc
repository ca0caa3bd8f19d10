#include "pairing/local_pairing_codes.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>

#include "core/random.h"

namespace qv::pairing {
namespace {

// A multiple of 1,000,000, so every code is equally likely.
constexpr std::uint32_t kDrawCeiling = 16'000'000;
constexpr int kMaxCandidates = 64;

void prune(LocalPairingCodes& codes, std::uint64_t now) {
  std::erase_if(codes.table, [now](const auto& row) { return row.second.expires_at < now; });
}

// One accepted draw (below the ceiling), or none when the source fails.
std::optional<std::uint32_t> draw(const PairingRandom& random) {
  for (;;) {
    std::uint8_t bytes[3];
    if (!random(bytes)) return std::nullopt;
    const std::uint32_t n = (std::uint32_t{bytes[0]} << 16) | (std::uint32_t{bytes[1]} << 8) | bytes[2];
    if (n < kDrawCeiling) return n;
  }
}

std::string six_digits(std::uint32_t n) {
  char text[8];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(n % 1'000'000));
  return text;
}

}  // namespace

std::string_view local_pairing_error_text(LocalPairingError error) {
  switch (error) {
    case LocalPairingError::Rng: return "secure RNG failure";
    case LocalPairingError::CodeSpaceExhausted: return "could not allocate a unique code";
  }
  return "";
}

PairingClock monotonic_pairing_clock() {
  const auto start = std::chrono::steady_clock::now();
  return [start]() -> std::uint64_t {
    const auto now = std::chrono::steady_clock::now();
    if (now < start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
  };
}

PairingRandom os_pairing_random() {
  return [](std::span<std::uint8_t> out) { return core::try_fill_random(out).has_value(); };
}

SharedLocalPairingCodes new_local_pairing_codes(std::uint64_t lifetime_ms, std::uint32_t attempt_limit,
                                                PairingClock clock, PairingRandom random) {
  auto codes = std::make_shared<LocalPairingCodes>();
  codes->clock = std::move(clock);
  codes->random = std::move(random);
  codes->lifetime_ms = lifetime_ms == 0 ? kDefaultCodeLifetimeMs : lifetime_ms;
  codes->attempt_limit = attempt_limit == 0 ? kDefaultCodeAttempts : attempt_limit;
  return codes;
}

std::expected<std::string, LocalPairingError> begin_local_pairing(LocalPairingCodes& codes) {
  const std::uint64_t now = codes.clock();
  std::lock_guard lock(codes.mutex);
  prune(codes, now);
  for (int candidates = 1;; ++candidates) {
    auto n = draw(codes.random);
    if (!n) return std::unexpected(LocalPairingError::Rng);
    std::string code = six_digits(*n);
    if (codes.table.contains(code)) {
      if (candidates == kMaxCandidates) return std::unexpected(LocalPairingError::CodeSpaceExhausted);
      continue;
    }
    // Saturating: a lifetime near the top of the range never wraps into the past.
    const std::uint64_t expires =
        now > std::numeric_limits<std::uint64_t>::max() - codes.lifetime_ms ? std::numeric_limits<std::uint64_t>::max()
                                                                           : now + codes.lifetime_ms;
    codes.table.emplace(code, LocalPairingCodes::Entry{.expires_at = expires, .issued_at = now});
    return code;
  }
}

LocalClaimOutcome claim_local_pairing_code(LocalPairingCodes& codes, std::string_view code) {
  using Kind = LocalClaimOutcome::Kind;
  const std::uint64_t now = codes.clock();
  std::lock_guard lock(codes.mutex);
  prune(codes, now);
  if (auto found = codes.table.find(code); found != codes.table.end()) {
    codes.table.erase(found);
    return {Kind::Accepted};
  }
  auto oldest = codes.table.end();
  for (auto it = codes.table.begin(); it != codes.table.end(); ++it) {
    if (oldest == codes.table.end() || it->second.issued_at < oldest->second.issued_at) oldest = it;
  }
  if (oldest == codes.table.end()) return {Kind::Expired};
  const std::uint32_t count = ++oldest->second.wrong_attempts;
  if (count >= codes.attempt_limit) {
    codes.table.erase(oldest);
    return {Kind::TooManyAttempts};
  }
  return {Kind::WrongCode, codes.attempt_limit - count};
}

async::Receiver<LocalPairingClaimed> watch_local_pairing_code(LocalPairingCodes& codes, const std::string& code) {
  auto [tx, rx] = async::make_channel<LocalPairingClaimed>();
  std::optional<async::Sender<LocalPairingClaimed>> replaced;
  {
    std::lock_guard lock(codes.watchers_mutex);
    auto& slot = codes.watchers[code];
    replaced = std::move(slot);
    slot = std::move(tx);
  }
  return std::move(rx);
}

void unwatch_local_pairing_code(LocalPairingCodes& codes, std::string_view code) {
  std::optional<async::Sender<LocalPairingClaimed>> dropped;
  std::lock_guard lock(codes.watchers_mutex);
  if (auto found = codes.watchers.find(code); found != codes.watchers.end()) {
    dropped = std::move(found->second);
    codes.watchers.erase(found);
  }
}

void report_local_pairing_claimed(LocalPairingCodes& codes, std::string_view code, LocalPairingClaimed claimed) {
  std::optional<async::Sender<LocalPairingClaimed>> watcher;
  {
    std::lock_guard lock(codes.watchers_mutex);
    auto found = codes.watchers.find(code);
    if (found == codes.watchers.end()) return;
    watcher = std::move(found->second);
    codes.watchers.erase(found);
  }
  watcher->send(std::move(claimed));
}

}  // namespace qv::pairing
