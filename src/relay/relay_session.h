// One relay connection from the connect to its end. The daemon's outbound
// sink is plugged into it for as long as it runs; every text frame the relay
// sends is handed, in arrival order and one at a time, to the text handler,
// which the session awaits before it takes the next frame.
//
//   auto ended = co_await run_relay_session(url, *sink, [&](std::string text) {
//     return handle_relay_text(dispatch, std::move(text));
//   });
//
// Frames are read off the socket as they arrive, also while the handler
// works, so the idle clock measures the relay's silence, not the handler's
// time; pings keep going out on schedule meanwhile. The session ends cleanly
// on the relay's close or end of stream, when its writer stops, or when a
// tick finds nothing has arrived for the idle limit and no frame waits. It
// never retries: its caller reconnects.
#pragma once

#include <chrono>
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

struct RelaySessionOptions {
  std::chrono::steady_clock::duration connect_timeout = kConnectTimeout;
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
