// One relay connection from the connect to its end. The daemon's outbound
// sink is plugged into it for as long as it runs; every text frame the relay
// sends is handed, in arrival order and one at a time, to the text handler,
// which the session awaits before it takes the next frame (the daemon's
// handler only puts each frame where it is carried out: see
// client/client_handler.h).
//
//   auto ended = co_await run_relay_session(url, *sink, [&](std::string text) {
//     return handle_relay_text(dispatch, std::move(text));
//   }, {.forget_clients = [&] { return wiring.forget_clients(); }});
//
// Frames are read off the socket a little ahead of the handler (a bounded
// queue), so the idle clock measures the relay's silence, not the handler's
// time, while a flood stays in the socket, held back by TCP, instead of in
// memory. Pings keep going out on schedule meanwhile. The session ends
// cleanly on the relay's close or end of stream, when its writer stops, when
// more is queued for the relay than the outbound cap allows, or when a tick
// finds nothing has arrived for the idle limit and no frame waits. When the
// relay ends the link cleanly (its close frame or the end of the stream), the
// frames it delivered before are still handled, in order; after a reset, a
// broken writer or the outbound cap they are dropped (logged with their
// count). Between frames the session also gives way to the rest of the run,
// so a stop raced against it takes effect at once. It never retries: its
// caller reconnects.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "async/asio.h"
#include "net/url.h"
#include "outbound/relay_outbound.h"
#include "relay/relay_connection.h"
#include "relay/relay_error.h"
#include "relay/log_target.h"

namespace qv::relay {

using RelayTextHandler = std::function<async::Task<void>(std::string text)>;

// Frames read ahead of the handler at most, in number and in bytes (a frame
// larger than the byte bound is still read when none waits).
inline constexpr std::size_t kInboundQueueFrames = 64;
inline constexpr std::size_t kInboundQueueBytes = std::size_t{8} << 20;

struct RelaySessionOptions {
  std::chrono::steady_clock::duration connect_timeout = kConnectTimeout;
  // Awaited once a connected session has ended, whatever the cause (not when
  // a stop abandons it): a relay's client ids mean nothing past their
  // connection, so every client it carried is forgotten.
  std::function<async::Task<void>()> forget_clients;
  // The relay's host name resolved otherwise than by the system (tests).
  ResolveHost resolve;
};

// Success when the connection ended cleanly; "relay connect failed" or
// "relay read error" with the failure below it otherwise. Cancelled at any
// wait, it returns nothing and leaves its writer plugged into the sink until
// the runtime ends.
async::Task<std::expected<void, RelayLinkError>> run_relay_session(const net::Url& url,
                                                                   outbound::RelayOutbound& sink,
                                                                   const RelayTextHandler& handle_text,
                                                                   RelaySessionOptions options = {});

}  // namespace qv::relay
