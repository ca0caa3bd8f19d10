#pragma once

namespace qv::tunnel {

// Every event of the tunnel client and its installation.
inline constexpr char kLogTarget[] = "quillvane::cloudflared";

}  // namespace qv::tunnel
