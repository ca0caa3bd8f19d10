// What a relay run hands its connections' frames to, wired once for the
// run: a phone's frame to the client handler, a REST request of the relay's
// to the request router through its device's queue (the relay's requests
// and the phones' sealed ones queue alike), a phone's end to its client
// (what it left waiting dropped), and a connection's end to every client
// it carried.
//
//   const RelayWiring wiring(state);
//   co_await run_relay_session(url, *state.outbound, wiring.handle_text,
//                              {.forget_clients = [&] { return wiring.forget_clients(); }});
#pragma once

#include "async/asio.h"
#include "client/client_handler.h"
#include "daemon/daemon_state.h"
#include "relay/relay_session.h"
#include "relay/relay_text.h"

namespace qv::daemon {

class RelayWiring {
 public:
  // `state` outlives the wiring.
  explicit RelayWiring(const DaemonState& state);
  RelayWiring(const RelayWiring&) = delete;
  RelayWiring& operator=(const RelayWiring&) = delete;

  // A relay connection ended: every client it carried is forgotten, the
  // requests it left waiting are dropped, and the replies of those still
  // running are not sent over the next one.
  async::Task<void> forget_clients() const;

  const client::ClientHandlerContext clients;
  const relay::RelayDispatch dispatch;
  const relay::RelayTextHandler handle_text;
};

}  // namespace qv::daemon
