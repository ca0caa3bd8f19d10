// The pairing screen of `quillvane pair` for one "pending" event: the card
// with its QR code, code, address and link, or in JSON output one line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::control {

// The link of the pairing: a same-network address wins over the relay's
// origin; none when neither is given or the code is refused by the payload
// check.
std::optional<std::string> pairing_link(std::string_view code, const std::optional<std::string>& lan_addr,
                                        const std::optional<std::string>& relay_origin);

// Title, QR code of the link, and the manual pairing block ("123 456" for a
// six-digit code). Writes nothing itself.
std::string print_pairing_card(std::string_view code, const std::optional<std::string>& lan_addr,
                               const std::optional<std::string>& relay_origin);

// {"link","code","mode","localUrl"|"relayUrl"|"route","expiresAt"}, compact.
std::string pending_json_line(std::string_view code, const std::optional<std::string>& lan_addr,
                              const std::optional<std::string>& relay_origin, std::string_view expires_at);

}  // namespace qv::control
