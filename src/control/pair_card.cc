#include "control/pair_card.h"

#include "control/qr_text.h"
#include "json/json.h"
#include "json/writer.h"
#include "pairing/link_payload.h"

namespace qv::control {
std::optional<std::string> pairing_link(std::string_view code, const std::optional<std::string>& lan_addr,
                                        const std::optional<std::string>& relay_origin) {
  std::expected<pairing::PairingDeepLinkPayload, pairing::PairingLinkError> payload;
  if (lan_addr) {
    payload = pairing::local_pairing_link_payload(std::string(code), *lan_addr);
  } else if (relay_origin) {
    payload = pairing::relay_pairing_link_payload(std::string(code), *relay_origin);
  } else {
    return std::nullopt;
  }
  if (!payload) return std::nullopt;
  return pairing::pairing_deep_link(*payload);
}

std::string print_pairing_card(std::string_view code, const std::optional<std::string>& lan_addr,
                               const std::optional<std::string>& relay_origin) {
  std::string title = "QuillVane pairing";
  std::string address_line;
  if (lan_addr) {
    title += " · Same Wi-Fi";
    address_line = "    Address: " + *lan_addr + "\n";
  } else if (relay_origin) {
    title += " · Relay";
    address_line = "    Relay: " + *relay_origin + "\n";
  }
  const std::optional<std::string> link = pairing_link(code, lan_addr, relay_origin);

  std::string card = "\n  " + title + "\n";
  if (link) {
    card += "\n  Scan this QR with QuillVane:\n\n";
    if (auto qr = render_qr_text(*link)) card += *qr + "\n";
  }
  card += "\n  Manual pairing:\n";
  const std::string shown = pairing::is_six_digit_code(code) ? std::string(code.substr(0, 3)) + " " + std::string(code.substr(3))
                                             : std::string(code);
  card += "    Code: " + shown + "\n";
  card += address_line;
  if (link) card += "    Link: " + *link + "\n";
  return card;
}

std::string pending_json_line(std::string_view code, const std::optional<std::string>& lan_addr,
                              const std::optional<std::string>& relay_origin, std::string_view expires_at) {
  json::Json line = json::Json::object();
  line["link"] = pairing_link(code, lan_addr, relay_origin).value_or("");
  line["code"] = std::string(code);
  if (lan_addr) {
    line["mode"] = "local";
    line["localUrl"] = *lan_addr;
  } else if (relay_origin) {
    line["mode"] = "relay";
    line["relayUrl"] = *relay_origin;
  } else {
    line["mode"] = "unknown";
    line["route"] = "";
  }
  line["expiresAt"] = std::string(expires_at);
  return json::dump(line);
}

}  // namespace qv::control
