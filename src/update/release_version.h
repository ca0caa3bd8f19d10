// Release versions: major.minor.patch, compared part by part.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::update {

struct ReleaseVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  friend auto operator<=>(const ReleaseVersion&, const ReleaseVersion&) = default;
};

// White space trimmed, every leading "v" dropped, then three parts split at
// the first two dots, each an unsigned 64-bit decimal with an optional "+".
// Suffixes (1.2.3-beta, 1.2.3+5, 1.2.3.4) and 0.0.1 give no version.
std::optional<ReleaseVersion> parse_release_version(std::string_view text);

// What the update command does with a published release.
enum class UpdateVerdict {
  UpToDate,      // the latest is not newer than the current version
  Newer,         // newer, or a latest text that is no version
  NotARelease,   // the current version is no release version: update anyway
};
UpdateVerdict update_verdict(std::string_view current, std::string_view latest);

}  // namespace qv::update
