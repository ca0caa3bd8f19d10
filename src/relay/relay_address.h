// The two addresses relay mode derives from the configured relay URL: the
// URL of the daemon's WebSocket (with the routing identity and the relay
// token in its query) and the relay's HTTP origin, which the control channel
// shows with a pairing in progress.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/url.h"

namespace qv::relay {

// "relay_url is not a valid URL", with the parser's reason below it. Neither
// holds any of the URL, whose query may carry the token.
struct RelayAddressError {
  net::UrlError cause;
  std::string message() const { return "relay_url is not a valid URL: " + cause.message(); }
};

// The configured URL with every "token" and "daemon_id" pair (compared after
// decoding, case-sensitively) removed from its query, the other pairs kept in
// order and written back in form-urlencoded form, then "token" (only when a
// non-empty token is given) and "daemon_id" appended.
std::expected<net::Url, RelayAddressError> build_relay_url(std::string_view relay_url,
                                                           const std::optional<std::string>& token,
                                                           std::string_view daemon_id);

// "http" or "https" (from "ws" or "wss"; other schemes kept), "://", the host
// and a port other than the scheme's default. A text that does not parse, or
// a URL without a host, comes back unchanged.
std::string relay_http_origin(std::string_view relay_url);

}  // namespace qv::relay
