// Absolute URLs as the WHATWG URL Standard parses and serializes them, for
// the schemes the daemon connects to: "ws", "wss", "http", "https" (and the
// other special schemes), with other schemes kept as opaque text. Scheme and
// domain hosts come out in lower case, IPv4 hosts in dotted decimal (from any
// of the standard's forms), IPv6 hosts compressed in brackets, a port equal
// to the scheme's default is dropped, and "." and ".." path segments are
// resolved. No base URL: a relative reference is an error.
//
//   auto url = net::parse_url("WS://Relay.Example:80/ws/./daemon?a=1");
//   url->serialize();   // "ws://relay.example/ws/daemon?a=1"
//
// Not built: internationalized domain names (a host with non-ASCII
// characters is refused) and the "file" scheme's drive-letter rules.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qv::net {

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded as serialized
  std::string password;
  std::optional<std::string> host;  // serialized: "example.com", "127.0.0.1", "[::1]", or an opaque host
  std::optional<std::uint16_t> port;  // none when absent or equal to the scheme's default
  std::string path;                   // serialized, e.g. "/ws/daemon"
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool is_special() const;
  // The port to connect to: the URL's own, else the scheme's default.
  std::optional<std::uint16_t> port_or_default() const;
  // Path and query, as an HTTP request target.
  std::string request_target() const;
  std::string serialize() const;
};

// What went wrong, without any of the input (which may hold a credential).
struct UrlError {
  std::string text;
  const std::string& message() const { return text; }
};

std::expected<Url, UrlError> parse_url(std::string_view input);

// 80 for "ws" and "http", 443 for "wss" and "https", 21 for "ftp"; none otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace qv::net
