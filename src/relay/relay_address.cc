#include "relay/relay_address.h"

#include "net/form_urlencoded.h"

namespace qv::relay {

std::expected<net::Url, RelayAddressError> build_relay_url(std::string_view relay_url,
                                                           const std::optional<std::string>& token,
                                                           std::string_view daemon_id) {
  auto url = net::parse_url(relay_url);
  if (!url) return std::unexpected(RelayAddressError{std::move(url.error())});
  net::FormPairs pairs;
  for (auto& pair : net::parse_form_urlencoded(url->query.value_or(""))) {
    if (pair.first != "token" && pair.first != "daemon_id") pairs.push_back(std::move(pair));
  }
  if (token && !token->empty()) pairs.emplace_back("token", *token);
  pairs.emplace_back("daemon_id", std::string(daemon_id));
  url->query = net::serialize_form_urlencoded(pairs);
  return std::move(*url);
}

std::string relay_http_origin(std::string_view relay_url) {
  auto url = net::parse_url(relay_url);
  if (!url || !url->host || url->host->empty()) return std::string(relay_url);
  std::string scheme = url->scheme;
  if (scheme == "ws") scheme = "http";
  if (scheme == "wss") scheme = "https";
  std::string origin = scheme + "://" + *url->host;
  if (url->port) {
    origin += ':';
    origin += std::to_string(*url->port);
  }
  return origin;
}

}  // namespace qv::relay
