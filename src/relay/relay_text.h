// What the relay link does with one text frame from the relay: read it as a
// relay envelope and hand it to whoever serves its type, without waiting for
// it to be carried out (see client_lines.h).
//
//   RelayDispatch dispatch{.sink = *sink, .pairing = *pairing,
//                          .client_message = ..., .client_disconnect = ..., .management = tasks};
//   co_await handle_relay_text(dispatch, text);
//
// The two functions and the tasks are the rest of the daemon as the relay
// link sees it: a phone's frame and the end of a phone's connection join
// that connection's line, and a verified REST request of the relay's own
// waits in its device's queue.
#pragma once

#include <cstddef>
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
  // A phone's frame: its client id, the payload as read (a client message
  // still to be decoded) and the frame's size. May wait, when the lines hold
  // all they may, for room.
  std::function<async::Task<void>(std::string client_id, json::Json payload, std::size_t bytes)> client_message;
  // The relay says the phone's connection ended.
  std::function<async::Task<void>(std::string client_id)> client_disconnect;
  // Queues each REST request whose credential verified.
  std::shared_ptr<ManagementTasks> management;
};

// Never fails: an unreadable frame, an unknown type or a frame missing what
// its type needs is logged at DEBUG (without its content) and skipped.
async::Task<void> handle_relay_text(const RelayDispatch& dispatch, std::string text);

}  // namespace qv::relay
