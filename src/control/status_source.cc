#include "control/status_source.h"

namespace qv::control {

SharedControlStatusSource relay_status_source(const net::Url& relay_url,
                                              std::shared_ptr<outbound::RelayOutbound> outbound,
                                              pairing::SharedPairingContext pairing) {
  std::optional<std::string> host;
  if (relay_url.host && !relay_url.host->empty()) host = relay_url.host;
  return std::make_shared<const ControlStatusSource>(ControlStatusSource{
      .relay_host = std::move(host),
      .started_at = std::chrono::steady_clock::now(),
      .mode = "relay",
      .relay_outbound = std::move(outbound),
      .pairing = std::move(pairing),
  });
}

SharedControlStatusSource local_status_source(pairing::SharedPairingContext pairing) {
  return std::make_shared<const ControlStatusSource>(ControlStatusSource{
      .relay_host = std::nullopt,
      .started_at = std::chrono::steady_clock::now(),
      .mode = "local",
      .relay_outbound = nullptr,
      .pairing = std::move(pairing),
  });
}

std::uint64_t uptime_secs(const ControlStatusSource& status, std::chrono::steady_clock::time_point now) {
  if (now <= status.started_at) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - status.started_at).count());
}

}  // namespace qv::control
