#include "update/release_version.h"

#include "core/env.h"
#include "core/utf8.h"

namespace qv::update {

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  text = core::trim_unicode_whitespace(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  std::optional<std::uint64_t> parts[3];
  for (int i = 0; i < 3; ++i) {
    std::string_view part = text;
    if (i < 2) {
      const auto dot = text.find('.');
      if (dot == std::string_view::npos) return std::nullopt;
      part = text.substr(0, dot);
      text.remove_prefix(dot + 1);
    }
    parts[i] = core::parse_env_number<std::uint64_t>(part);
    if (!parts[i]) return std::nullopt;
  }
  ReleaseVersion version{*parts[0], *parts[1], *parts[2]};
  if (version == ReleaseVersion{0, 0, 1}) return std::nullopt;
  return version;
}

UpdateVerdict update_verdict(std::string_view current, std::string_view latest) {
  auto ours = parse_release_version(current);
  if (!ours) return UpdateVerdict::NotARelease;
  auto theirs = parse_release_version(latest);
  if (theirs && *theirs <= *ours) return UpdateVerdict::UpToDate;
  return UpdateVerdict::Newer;
}

}  // namespace qv::update
