// Public DNS for the readiness probe: one query against one resolver, never
// through the machine's own resolver configuration, hosts file or cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "async/asio.h"

namespace qv::tunnel {

using IpAddress = boost::asio::ip::address;

struct DnsPositive {
  // In the order returned; never empty.
  std::vector<IpAddress> addresses;
};
// The resolver answered, but the name has no address (yet).
struct DnsNotYet {};
// No usable answer: time-out, network error, server failure.
struct DnsUnreachable {};

using PublicDnsAnswer = std::variant<DnsPositive, DnsNotYet, DnsUnreachable>;

// Asks `resolver` (UDP on `port`, TCP there when an answer is truncated),
// and only it, for the A and AAAA records of the absolute name (the host with
// trailing dots removed and one added), through c-ares with one attempt, no
// search list and no hosts file. The whole query, a truncated answer's TCP
// retry included, is bounded by `timeout`.
async::Task<PublicDnsAnswer> query_public_dns(std::string host, IpAddress resolver, std::uint16_t port,
                                              std::chrono::milliseconds timeout);

// Every IPv4 address before every IPv6 address, each group in the order given.
std::vector<IpAddress> order_ipv4_first(std::vector<IpAddress> addresses);

}  // namespace qv::tunnel
