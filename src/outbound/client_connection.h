// A client's connection: the id its carrier gave it (the relay's client id,
// or the local server's) and the admission that connection got when it was
// first authorized. The relay chooses ids and may give an ended connection's
// id to another one, which gets an admission of its own; so an id alone never
// names a phone. Every address the daemon keeps for a client (a command's
// sender, a session's reply target, a held chunk run, a preview recipient, a
// terminal attachment) is one of these, and a message sent to it leaves only
// while that very connection is admitted. Admission 0 (none) fits no
// connection.
#pragma once

#include <cstdint>
#include <string>

namespace qv::outbound {

struct ClientConnection {
  std::string client_id;
  std::uint64_t admission = 0;

  friend bool operator==(const ClientConnection&, const ClientConnection&) = default;
};

}  // namespace qv::outbound
