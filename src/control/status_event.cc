#include "control/status_event.h"

#include <unistd.h>

#include "core/version.h"

namespace qv::control {

protocol::WireEvent status_event(const ControlStatusSource& status) {
  protocol::wire_event::Status event{
      .version = core::kVersion,
      .mode = status.mode,
      .pid = static_cast<std::uint32_t>(::getpid()),
      .uptime_secs = uptime_secs(status),
      .relay_connected = std::nullopt,
      .relay_host = status.relay_host,
      .paired_phones = {pairing::paired_device_count(*status.pairing)},
  };
  if (status.relay_outbound) event.relay_connected = outbound::relay_outbound_is_connected(*status.relay_outbound);
  return event;
}

}  // namespace qv::control
