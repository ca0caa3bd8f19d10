// What the local server lets one peer, and all of them together, hold: how
// long a socket may wait, how many strangers may hold descriptors, how many
// bytes of inbound messages are held at once and how much is queued for one
// phone. The defaults apply unless a QUILLVANE_DM_LOCAL_* variable says
// otherwise (tests set small values).
#pragma once

#include <chrono>
#include <cstddef>

namespace qv::local {

struct LocalServerLimits {
  // A keep-alive connection may sit this long between requests, and a
  // request header take this long to arrive.
  std::chrono::steady_clock::duration header_wait = std::chrono::seconds(120);
  // An authenticated request's body, and the writing of its reply
  // (QUILLVANE_DM_LOCAL_BODY_MS).
  std::chrono::steady_clock::duration body_wait = std::chrono::seconds(120);
  // A "/pair" socket that has not sent its claim by then is closed
  // (QUILLVANE_DM_LOCAL_PAIR_CLAIM_MS).
  std::chrono::steady_clock::duration claim_wait = std::chrono::seconds(15);
  // A provisional session socket not admitted by then is closed "unauthorized".
  std::chrono::steady_clock::duration admission_wait = std::chrono::seconds(15);
  // Sockets that have shown no credential yet (see unauthenticated_socket_cap).
  std::size_t unauthenticated_sockets = 512;
  // How long each of those has to show its next step (its request, its
  // handshake's next message, its claim) before it may be closed to make
  // room: a phone on a slow link takes a few hundred milliseconds a step
  // (QUILLVANE_DM_LOCAL_MOMENT_MS).
  std::chrono::steady_clock::duration moment = std::chrono::seconds(1);
  // Bytes of messages those sockets are sending, all together
  // (QUILLVANE_DM_LOCAL_STRANGER_BYTES).
  std::size_t unauthenticated_bytes = std::size_t{16} << 20;
  // Bytes of inbound session messages being read or handled, all
  // connections together, beyond each message's first kFreeMessageBytes
  // (QUILLVANE_DM_LOCAL_INBOUND_BYTES).
  std::size_t inbound_bytes = std::size_t{128} << 20;
  // Bytes queued for one session connection and not yet written
  // (QUILLVANE_DM_LOCAL_QUEUE_BYTES).
  std::size_t queued_bytes = std::size_t{32} << 20;
};

// The share of a message that never waits for the shared inbound budget:
// every ordinary message fits in it.
inline constexpr std::size_t kFreeMessageBytes = std::size_t{64} << 10;

// The defaults with the environment's overrides, and the unauthenticated
// cap taken from this process's descriptor limit.
LocalServerLimits local_server_limits_from_env();

// The most sockets strangers may hold whatever the descriptor limit: a limit
// raised to hundreds of thousands must not let them hold as many.
inline constexpr std::size_t kMaxUnauthenticatedSockets = 1024;

// Half of `descriptor_limit`, at least 16 and at most
// kMaxUnauthenticatedSockets.
std::size_t unauthenticated_socket_cap(std::size_t descriptor_limit);

// This process's descriptor limit (its soft RLIMIT_NOFILE).
std::size_t process_descriptor_limit();

}  // namespace qv::local
