// What a control connection reads to answer "status": built once per daemon
// run, just before the control endpoint starts, and never changed; shared
// read-only by every connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/url.h"
#include "outbound/relay_outbound.h"
#include "pairing/pairing_context.h"

namespace qv::control {

struct ControlStatusSource {
  // The relay URL's host as the URL parser serializes it; none in local mode
  // or when the URL has no host.
  std::optional<std::string> relay_host;
  std::chrono::steady_clock::time_point started_at;
  std::string mode;  // "relay" or "local"
  // The run's sink, which tells whether the relay link is up; none in local mode.
  std::shared_ptr<outbound::RelayOutbound> relay_outbound;
  pairing::SharedPairingContext pairing;
};

using SharedControlStatusSource = std::shared_ptr<const ControlStatusSource>;

SharedControlStatusSource relay_status_source(const net::Url& relay_url,
                                              std::shared_ptr<outbound::RelayOutbound> outbound,
                                              pairing::SharedPairingContext pairing);

SharedControlStatusSource local_status_source(pairing::SharedPairingContext pairing);

// Whole seconds since the record was built, rounded down; 0 when the clock
// reads earlier.
std::uint64_t uptime_secs(const ControlStatusSource& status,
                          std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace qv::control
