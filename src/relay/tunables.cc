#include "relay/tunables.h"

#include <algorithm>

#include "core/env.h"

namespace qv::relay {
namespace {

// Far beyond any useful period, and twice it still fits a clock duration.
constexpr std::uint64_t kMaxSecs = std::uint64_t{1} << 40;

}  // namespace

std::optional<std::uint64_t> env_positive_secs(const char* name) {
  auto text = core::env_var(name);
  if (!text) return std::nullopt;
  auto value = core::parse_env_number<std::uint64_t>(*text);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

Keepalive keepalive_from(std::optional<std::uint64_t> ping_secs, std::optional<std::uint64_t> idle_secs) {
  const std::uint64_t ping = std::min(ping_secs.value_or(10), kMaxSecs);
  const std::uint64_t idle = std::min(idle_secs.value_or(30), kMaxSecs);
  return Keepalive{.ping_period = std::chrono::seconds(ping),
                   .idle_limit = std::chrono::seconds(std::max(idle, 2 * ping))};
}

std::size_t read_outbound_cap() {
  return static_cast<std::size_t>(env_positive_secs(kOutboundCapVar).value_or(kDefaultOutboundCapBytes));
}

Keepalive read_keepalive() { return keepalive_from(env_positive_secs(kPingSecsVar), env_positive_secs(kIdleSecsVar)); }

}  // namespace qv::relay
