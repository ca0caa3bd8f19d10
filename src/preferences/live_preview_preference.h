// The stored live-preview setting of each project folder: the member
// live_preview.projects.<normalize_cwd(folder)> of the preferences document.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/codec.h"
#include "json/json.h"

namespace qv::preferences {

inline constexpr std::uint16_t kDefaultLivePreviewPort = 3000;

struct LivePreviewProjectPreference {
  bool enabled = false;
  // 0 stands for kDefaultLivePreviewPort.
  std::uint16_t port = kDefaultLivePreviewPort;
  // Any non-empty text, kept without validation.
  std::optional<std::string> tunnel_protocol;
  // Milliseconds since the Unix epoch of the last store.
  std::int64_t updated_at = 0;

  bool operator==(const LivePreviewProjectPreference&) const = default;
};

// The stored form: all four members in this order, a missing protocol as null.
json::Json live_preview_preference_to_json(const LivePreviewProjectPreference& preference);

// The stored value of the project folder `cwd`, read afresh from the file.
// Anything missing or not readable as the record gives the default (disabled,
// port 3000, no protocol, updated_at 0); a stored port of 0 reads as 3000.
LivePreviewProjectPreference read_live_preview_preference(const std::optional<std::filesystem::path>& data_dir,
                                                          std::string_view cwd);

// The same, from a document already read with read_preferences: callers that
// look up many folders read the file once.
LivePreviewProjectPreference live_preview_preference_in(const json::Json& document, std::string_view cwd);

// Stores {enabled, port (0 stays 0 in the file), tunnel_protocol (empty text
// counts as none), updated_at = now} for the folder, keeping every other
// member of the document in its place, and returns it with port 0 as 3000.
LivePreviewProjectPreference store_live_preview_preference(const std::optional<std::filesystem::path>& data_dir,
                                                           std::string_view cwd, bool enabled, std::uint16_t port,
                                                           std::optional<std::string> tunnel_protocol);

}  // namespace qv::preferences

// Read rules: an object with enabled, port (0..65535) and updated_at (signed
// 64-bit) required and tunnel_protocol optional (null = none), other members
// ignored; or the same four values as an array in field order. Numbers held
// as doubles are refused.
template <>
struct qv::json::Record<qv::preferences::LivePreviewProjectPreference> {
  using P = qv::preferences::LivePreviewProjectPreference;
  static constexpr std::string_view name = "LivePreviewProjectPreference";
  static constexpr auto fields = std::tuple{req("enabled", &P::enabled), req("port", &P::port),
                                            opt("tunnel_protocol", &P::tunnel_protocol),
                                            req("updated_at", &P::updated_at)};
};
