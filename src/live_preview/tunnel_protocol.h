// The tunnel protocols a phone may ask for, and the tunnel client's
// arguments for a preview.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::live_preview {

inline constexpr std::string_view kAutoTunnelProtocol = "auto";
inline constexpr std::string_view kUnsupportedTunnelProtocolText =
    "unsupported tunnel protocol (use auto, http2 or quic)";

// Exactly "auto", "http2" or "quic".
bool is_supported_tunnel_protocol(std::string_view protocol);

// A stored protocol that is not supported counts as none.
std::optional<std::string> supported_tunnel_protocol(const std::optional<std::string>& protocol);

// "tunnel", ["--protocol", protocol,] "--url", "http://127.0.0.1:<port>":
// the protocol option only for "http2" and "quic"; with anything else the
// client chooses.
std::vector<std::string> preview_tunnel_args(std::string_view protocol, std::uint16_t port);

// "http://127.0.0.1:<port>".
std::string preview_origin(std::uint16_t port);

}  // namespace qv::live_preview
