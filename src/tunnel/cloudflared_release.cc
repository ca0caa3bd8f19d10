#include "tunnel/cloudflared_release.h"

#include "core/ascii.h"
#include "core/env.h"

namespace qv::tunnel {
namespace {

std::string env_or(const char* name, std::string_view fallback) {
  auto value = core::env_var(name);
  return value && !value->empty() ? std::move(*value) : std::string(fallback);
}

}  // namespace

CloudflaredRelease cloudflared_release() {
  CloudflaredRelease release;
  release.version = env_or("QUILLVANE_CLOUDFLARED_VERSION", kDefaultCloudflaredVersion);
  release.sha256 = core::ascii_lowercase(env_or("QUILLVANE_CLOUDFLARED_SHA256", kDefaultCloudflaredSha256));
  release.url = "https://github.com/cloudflare/cloudflared/releases/download/" + release.version +
                "/cloudflared-linux-amd64";
  return release;
}

std::filesystem::path cloudflared_path(const std::optional<std::filesystem::path>& data_dir) {
  return data_dir.value_or(".") / "bin" / "cloudflared";
}

}  // namespace qv::tunnel
