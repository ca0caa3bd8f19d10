// Provisioning of the tunnel client: the pinned release in the data
// directory, downloaded with curl when it is missing or does not match.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "async/asio.h"
#include "download/cancel.h"
#include "tunnel/cloudflared_release.h"

namespace qv::tunnel {

// The path of a client whose SHA-256 matches the pinned release. An existing
// file that does not match is downloaded again; a download (https only, also
// across redirects; at most 256 MiB and 900 s) is checked before it is made
// executable and moved into place, and one that does not match is removed
// ("cloudflared download failed verification: SHA-256 mismatch"). Calls are
// serialised process-wide, so two starts never download at once. Other
// failure texts: "cloudflared path has no parent", "failed to run curl: {}",
// "cloudflared download failed: {cause} (curl exit N)", or the system's text
// for the folder, chmod or rename. Once `cancel` is requested (the daemon
// stopping), a download under way stops at once and fails as
// "cloudflared download failed: interrupted", leaving nothing behind.
async::Task<std::expected<std::filesystem::path, std::string>> ensure_cloudflared_installed(
    std::optional<std::filesystem::path> data_dir, std::shared_ptr<const download::Cancel> cancel = nullptr);

// The same for a given release (the tests' loopback one).
async::Task<std::expected<std::filesystem::path, std::string>> ensure_cloudflared_installed(
    std::optional<std::filesystem::path> data_dir, CloudflaredRelease release,
    std::shared_ptr<const download::Cancel> cancel = nullptr);

}  // namespace qv::tunnel
