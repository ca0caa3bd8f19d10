// What the pairing context hands to the command-line conversations that wait
// on it: the events of a relay pairing and the end of an enrollment ceremony.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace qv::pairing {

// The relay opened the pairing: its id, the code the phone types, the expiry
// (passed on as the relay wrote it).
struct PairPendingPayload {
  std::string pairing_id;
  std::string code;
  std::string expires_at;
};

struct RelayPairingAccepted {
  std::string device_name;   // as recorded for the new device
  std::string machine_name;  // the pairing context's
};

struct RelayPairingExpired {
  std::string reason;
};

using RelayPairingEvent = std::variant<PairPendingPayload, RelayPairingAccepted, RelayPairingExpired>;

// A completed enrollment, for the waiting `e2ee` command.
struct E2eeEnrolledNotice {
  std::string device_name;
  std::vector<std::string> fingerprint;  // the verification words, in order
};

}  // namespace qv::pairing
