// Confirms from outside that a tunnel's public address answers: public DNS,
// then HTTPS to what it resolved, in cycles until ready or past a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/asio.h"
#include "tunnel/https_probe.h"
#include "tunnel/public_dns.h"

namespace qv::tunnel {

// Asks one resolver about the host.
using PublicDnsQuery = std::function<async::Task<PublicDnsAnswer>(const std::string& host, const IpAddress& resolver)>;

struct ReadinessProbeConfig {
  // Asked in this order: two resolvers of one public service, two of another.
  std::vector<IpAddress> resolvers;
  std::chrono::milliseconds initial_delay{5000};
  std::chrono::milliseconds retry_pause{3000};
  // From the end of the initial wait; tested between cycles only.
  std::chrono::milliseconds deadline{60000};
  std::chrono::milliseconds dns_timeout{3000};
  std::uint16_t dns_port = 53;
  std::uint16_t https_port = 443;
  // Replaces the c-ares query when set.
  PublicDnsQuery dns;
};

// The fixed values of every preview start.
ReadinessProbeConfig default_readiness_probe_config();

// At most this many resolved addresses are tried per cycle.
inline constexpr std::size_t kMaxAddressesPerCycle = 8;

struct ProbeReady {
  IpAddress ip;
  std::uint16_t status = 0;
};
struct ProbeNotReady {};
using ReadinessOutcome = std::variant<ProbeReady, ProbeNotReady>;

// The host of a public address: lower case, without scheme, user, port and
// path; text that is not an absolute address loses leading "https://" and
// "http://" and trailing "/" only.
std::string strip_url_scheme(std::string_view url);

// After the initial delay, each cycle asks the resolvers in order until one
// answers with addresses, then tries up to 8 of them, IPv4 first, until one
// answers with a status from 200 to 499. Returns Ready with that address and
// status, or NotReady once a cycle ends at or past the deadline.
async::Task<ReadinessOutcome> wait_for_public_readiness(std::string host, ReadinessProbeConfig config,
                                                        ProbeClient client);

}  // namespace qv::tunnel
