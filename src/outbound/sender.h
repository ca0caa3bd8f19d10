// Who sent a message, as every queue, bound and wait of the daemon names it.
//
// A phone is two things at once. Its paired device is the unit of bounds and
// of fairness: what one device may hold waiting, and its share of a worker
// that others need too, are the same whichever of its connections asks (an
// app that reconnects gets no more). Its connection is the unit of order:
// what one connection sends takes effect in the order sent, and its replies
// go to that connection alone. `sent` places the message among every
// client's, in the order the daemon received them, so that where several
// messages decide one thing (whom a session's turn goes to), the last one
// sent decides, wherever each was carried out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "outbound/client_connection.h"

namespace qv::outbound {

struct Sender {
  // Where replies go; its client id is the line its messages keep order in.
  ClientConnection connection;
  // The paired device; a connection with none recorded is a device of its own.
  std::string device;
  // When the daemon received the message: later messages have larger stamps.
  std::uint64_t sent = 0;
};

// The device of a connection that has none recorded.
inline std::string connection_device(std::string_view client_id) {
  std::string device = "client ";
  device += client_id;
  return device;
}

}  // namespace qv::outbound
