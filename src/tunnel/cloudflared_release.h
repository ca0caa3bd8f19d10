// The release of the tunnel client that the daemon downloads and runs: one
// pinned version, checked against its SHA-256 before it is ever started.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::tunnel {

// The official linux-amd64 asset of this release and its SHA-256; change both
// together.
inline constexpr std::string_view kDefaultCloudflaredVersion = "2024.12.2";
inline constexpr std::string_view kDefaultCloudflaredSha256 =
    "5237675a5e806120729acc78c5be02f9db5f406717699587abfa72b49b39fe40";

struct CloudflaredRelease {
  std::string version;
  // Lower-case hexadecimal.
  std::string sha256;
  // The https download address of the version's linux-amd64 executable.
  std::string url;
};

// The defaults, or QUILLVANE_CLOUDFLARED_VERSION and QUILLVANE_CLOUDFLARED_SHA256
// when set and not empty. Reads the environment on every call.
CloudflaredRelease cloudflared_release();

// <data dir>/bin/cloudflared; "./bin/cloudflared" without a data directory.
std::filesystem::path cloudflared_path(const std::optional<std::filesystem::path>& data_dir);

}  // namespace qv::tunnel
