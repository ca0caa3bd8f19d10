// The answer to "status", from the run's read-only status record.
#pragma once

#include "control/status_source.h"
#include "protocol/wire_event.h"

namespace qv::control {

// version, mode, pid, uptime; whether the relay link is up and the relay's
// host (relay mode only); every row of the pairing store, revoked ones too.
protocol::WireEvent status_event(const ControlStatusSource& status);

}  // namespace qv::control
