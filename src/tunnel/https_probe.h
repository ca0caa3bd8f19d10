// One HTTPS request against one address of a public host: what a phone on
// another network would meet there, reduced to the status code.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include "async/asio.h"

namespace qv::tunnel {

// Shared read-only by the attempts of one probe.
struct ProbeClient {
  // TLS 1.2 and 1.3, the system's trusted roots, ALPN "http/1.1", no client certificate.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // Connect, handshake, request and answer of one address, the GET retry included.
  std::chrono::milliseconds attempt_timeout{8000};
};

// Loads the system's trusted roots (OpenSSL's default file and folder;
// SSL_CERT_FILE and SSL_CERT_DIR honoured). Fails with "no native root
// certificates loaded" when the default file yields none.
std::expected<ProbeClient, std::string> load_native_root_store();

// HEAD / to host at ip:port; a 405 or 501 answer is followed by a GET whose
// answer decides. The whole attempt is bounded by the client's limit ("probe
// timeout"). Failure texts: "invalid server name {}: {}", "tcp connect {}:
// {}", "tls handshake: {}", "write: {}", "read: {}" and those of
// parse_status_code.
async::Task<std::expected<std::uint16_t, std::string>> probe_public_url(const ProbeClient& client, std::string host,
                                                                        boost::asio::ip::address ip,
                                                                        std::uint16_t port = 443);

// One connection, one request ("HEAD" or "GET"), the answer read up to its
// first CR LF (at most 1280 bytes).
async::Task<std::expected<std::uint16_t, std::string>> http_probe_once(
    std::shared_ptr<boost::asio::ssl::context> tls, std::string host, boost::asio::ip::address ip,
    std::string method, std::uint16_t port = 443);

// The status code in the first line of an answer: its second run of
// non-white-space characters, an unsigned 16-bit decimal number (one leading
// "+" allowed). "no status code in status line {}" or "unparseable status
// code {}", with the line or the token quoted.
std::expected<std::uint16_t, std::string> parse_status_code(std::string_view received);

}  // namespace qv::tunnel
