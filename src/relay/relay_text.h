// What the relay link does with one text frame from the relay: read it as a
// relay envelope and hand it to whoever serves its type.
//
//   RelayDispatch dispatch{.sink = *sink, .pairing = *pairing,
//                          .client_message = ..., .client_disconnect = ..., .management = tasks};
//   co_await handle_relay_text(dispatch, text);
//
// The two functions and the tasks are the rest of the daemon as the relay
// link sees it: the client message handler for a phone's frame, the end of a
// phone's connection, and the request router for a verified REST request,
// which waits in its device's queue, off the link.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "async/asio.h"
#include "json/json.h"
#include "outbound/relay_outbound.h"
#include "protocol/relay_envelope.h"
#include "relay/management_tasks.h"

namespace qv::pairing {
struct PairingContext;
}

namespace qv::relay {

struct RelayDispatch {
  outbound::RelayOutbound& sink;
  pairing::PairingContext& pairing;
  // A phone's frame: its client id and the payload as read (a client message
  // still to be decoded).
  std::function<async::Task<void>(std::string client_id, json::Json payload)> client_message;
  // The relay says the phone's connection ended.
  std::function<async::Task<void>(std::string client_id)> client_disconnect;
  // Queues each REST request whose credential verified.
  std::shared_ptr<ManagementTasks> management;
};

// Never fails: an unreadable frame, an unknown type or a frame missing what
// its type needs is logged at DEBUG (without its content) and skipped.
async::Task<void> handle_relay_text(const RelayDispatch& dispatch, std::string text);

}  // namespace qv::relay
