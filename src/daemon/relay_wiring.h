// What a relay run hands its connections' frames to, wired once for the
// run: a phone's frame and the end of its connection to that connection's
// line (client_lines.h), whose items go to the client handler one at a
// time; a REST request of the relay's own to the request router through its
// device's queue (the relay's requests and the phones' sealed ones queue
// alike); and a link's end to every connection it carried, each ended once
// its line has carried out what it holds.
//
//   const RelayWiring wiring(state);
//   co_await run_relay_session(url, *state.outbound, wiring.handle_text,
//                              {.forget_clients = [&] { return wiring.forget_clients(); }});
#pragma once

#include <memory>

#include "async/asio.h"
#include "client/client_handler.h"
#include "daemon/daemon_state.h"
#include "outbound/relay_outbound.h"
#include "relay/client_lines.h"
#include "relay/relay_session.h"
#include "relay/relay_text.h"

namespace qv::daemon {

// The close reason of a connection refused because its device has too much
// waiting in its connections' lines.
inline constexpr std::string_view kTooMuchWaitingReason = "too_many_messages";

class RelayWiring {
 private:
  // What the lines' tasks hand their items to, shared with them: a task
  // still handling an item as the run ends keeps what it uses.
  struct Handling;
  const std::shared_ptr<Handling> handling_;

 public:
  explicit RelayWiring(const DaemonState& state, relay::LineLimits limits = {});
  RelayWiring(const RelayWiring&) = delete;
  RelayWiring& operator=(const RelayWiring&) = delete;

  // A relay connection ended: the replies of the relay's own requests still
  // queued or running are not handed on; every connection it carried ends,
  // at once where its line is idle, else once its line has carried out what
  // it holds (answered to no one: nothing addressed to those connections
  // leaves from now on, over this link or the next).
  async::Task<void> forget_clients() const;

  const client::ClientHandlerContext& clients;
  // As `clients`, for what a connection sent before it ended: carried out,
  // its answers sent nowhere.
  const client::ClientHandlerContext& detached;
  const std::shared_ptr<relay::ClientLines> lines;
  const relay::RelayDispatch dispatch;
  const relay::RelayTextHandler handle_text;

 private:
  static async::Task<void> handle(std::shared_ptr<const Handling> handling, relay::LineItem item);
};

}  // namespace qv::daemon
