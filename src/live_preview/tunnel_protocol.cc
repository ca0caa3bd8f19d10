#include "live_preview/tunnel_protocol.h"

namespace qv::live_preview {

bool is_supported_tunnel_protocol(std::string_view protocol) {
  return protocol == kAutoTunnelProtocol || protocol == "http2" || protocol == "quic";
}

std::optional<std::string> supported_tunnel_protocol(const std::optional<std::string>& protocol) {
  if (protocol && is_supported_tunnel_protocol(*protocol)) return protocol;
  return std::nullopt;
}

std::string preview_origin(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::vector<std::string> preview_tunnel_args(std::string_view protocol, std::uint16_t port) {
  if (protocol == "http2" || protocol == "quic") {
    return {"tunnel", "--protocol", std::string(protocol), "--url", preview_origin(port)};
  }
  return {"tunnel", "--url", preview_origin(port)};
}

}  // namespace qv::live_preview
