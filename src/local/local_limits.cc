#include "local/local_limits.h"

#include <sys/resource.h>

#include <algorithm>

#include "core/env.h"

namespace qv::local {
namespace {

std::chrono::steady_clock::duration millis_from_env(const char* name, std::chrono::steady_clock::duration fallback) {
  const auto fallback_ms = std::chrono::duration_cast<std::chrono::milliseconds>(fallback).count();
  return std::chrono::milliseconds(core::env_number<std::uint32_t>(name, static_cast<std::uint32_t>(fallback_ms)));
}

}  // namespace

std::size_t process_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t unauthenticated_socket_cap(std::size_t descriptor_limit) {
  return std::clamp<std::size_t>(descriptor_limit / 2, 16, kMaxUnauthenticatedSockets);
}

LocalServerLimits local_server_limits_from_env() {
  LocalServerLimits limits;
  limits.body_wait = millis_from_env("QUILLVANE_DM_LOCAL_BODY_MS", limits.body_wait);
  limits.claim_wait = millis_from_env("QUILLVANE_DM_LOCAL_PAIR_CLAIM_MS", limits.claim_wait);
  limits.unauthenticated_sockets = unauthenticated_socket_cap(process_descriptor_limit());
  limits.moment = millis_from_env("QUILLVANE_DM_LOCAL_MOMENT_MS", limits.moment);
  limits.unauthenticated_bytes =
      core::env_number<std::size_t>("QUILLVANE_DM_LOCAL_STRANGER_BYTES", limits.unauthenticated_bytes);
  limits.inbound_bytes = core::env_number<std::size_t>("QUILLVANE_DM_LOCAL_INBOUND_BYTES", limits.inbound_bytes);
  limits.queued_bytes = core::env_number<std::size_t>("QUILLVANE_DM_LOCAL_QUEUE_BYTES", limits.queued_bytes);
  return limits;
}

}  // namespace qv::local
