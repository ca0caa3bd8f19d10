// The update manifest: one small JSON document per channel and target on the
// release server, naming the latest release and its archive.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "download/fetch.h"

namespace qv::update {

// The build this program updates to: releases are published per target.
inline constexpr std::string_view kReleaseTarget = "x86_64-unknown-linux-gnu";
inline constexpr std::string_view kDefaultChannel = "beta";
inline constexpr std::string_view kReleaseBaseUrl = "https://releases.quillvane.dev/builds/desktop/quillvane";
inline constexpr std::string_view kReleasePath = "/builds/desktop/quillvane";

struct UpdateManifest {
  std::string version;
  std::string archive_url;
  std::string sha256;

  bool operator==(const UpdateManifest&) const = default;
};

// The release server: $QUILLVANE_UPDATE_ORIGIN (a trailing "/" dropped)
// followed by /builds/desktop/quillvane, else kReleaseBaseUrl.
std::string release_base_url();

// <base>/channels/<channel>/<target>.json; the channel is not checked.
std::string update_manifest_url(std::string_view channel);

// How large a manifest may be; it is a few hundred bytes.
inline constexpr std::uint64_t kManifestMaxBytes = 1 << 20;

// Downloads the manifest with curl (https only, redirects included, within
// `max_time`) and gives its text, or the failure's: "failed to run curl: {}",
// "download failed: {cause} (curl exit N)", "manifest is not UTF-8". An
// address that is not https is refused unfetched.
std::expected<std::string, std::string> fetch_update_manifest(std::string_view url, std::chrono::seconds max_time);

// An update download's failure: "failed to run curl: {}" or "download
// failed: {cause} (curl exit N)".
std::string download_failure_text(const download::DownloadError& error);

// Reads the manifest: "available" exactly false refuses it; "version" (text)
// and "archive" are required, the archive either {"url", "sha256"} or, in the
// legacy form, the address itself with "sha256" beside it; the archive
// address must be https. Other keys are ignored; texts are kept exactly.
std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view text);

}  // namespace qv::update
