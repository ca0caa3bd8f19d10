// The replies of the directory listing, launch-preference, recent-launch and
// model option order operations.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/codec.h"

namespace qv::api {

struct DirEntry {
  std::string name;
  std::string kind;  // "dir" or "file" from the router; any text is carried
};

struct DirListing {
  std::string path;
  std::vector<DirEntry> entries;
};

struct ModelOverrides {
  std::optional<std::string> mode_id;
  std::optional<std::map<std::string, std::string>> config_values;
};

struct AgentLaunchPrefs {
  std::optional<std::string> launch_mode;
  std::optional<std::string> model;
  std::optional<std::map<std::string, ModelOverrides>> models;
};

struct LaunchPrefsResponse {
  std::string agent_id;
  std::optional<std::string> cwd;
  AgentLaunchPrefs prefs;
};

struct RecentProjectLaunchInfo {
  std::string id;
  std::string cwd;
  std::string agent_id;
  std::string agent_name;
  int64_t updated_at = 0;
  std::optional<AgentLaunchPrefs> launch_prefs;
};

// Configuration option id to its value ids in the stored order.
using ModelOptionOrderMap = std::map<std::string, std::vector<std::string>>;

}  // namespace qv::api

template <>
struct qv::json::Record<qv::api::DirEntry> {
  using T = qv::api::DirEntry;
  static constexpr std::string_view name = "DirEntry";
  static constexpr auto fields = std::tuple{req("name", &T::name), req("kind", &T::kind)};
};

template <>
struct qv::json::Record<qv::api::DirListing> {
  using T = qv::api::DirListing;
  static constexpr std::string_view name = "DirListing";
  static constexpr auto fields = std::tuple{req("path", &T::path), req("entries", &T::entries)};
};

template <>
struct qv::json::Record<qv::api::ModelOverrides> {
  using T = qv::api::ModelOverrides;
  static constexpr std::string_view name = "ModelOverrides";
  static constexpr auto fields = std::tuple{opt("mode_id", &T::mode_id), opt("config_values", &T::config_values)};
};

template <>
struct qv::json::Record<qv::api::AgentLaunchPrefs> {
  using T = qv::api::AgentLaunchPrefs;
  static constexpr std::string_view name = "AgentLaunchPrefs";
  static constexpr auto fields =
      std::tuple{opt("launch_mode", &T::launch_mode), opt("model", &T::model), opt("models", &T::models)};
};

template <>
struct qv::json::Record<qv::api::LaunchPrefsResponse> {
  using T = qv::api::LaunchPrefsResponse;
  static constexpr std::string_view name = "LaunchPrefsResponse";
  static constexpr auto fields =
      std::tuple{req("agent_id", &T::agent_id), opt("cwd", &T::cwd), req("prefs", &T::prefs)};
};

template <>
struct qv::json::Record<qv::api::RecentProjectLaunchInfo> {
  using T = qv::api::RecentProjectLaunchInfo;
  static constexpr std::string_view name = "RecentProjectLaunchInfo";
  static constexpr auto fields = std::tuple{req("id", &T::id),
                                            req("cwd", &T::cwd),
                                            req("agent_id", &T::agent_id),
                                            req("agent_name", &T::agent_name),
                                            req("updated_at", &T::updated_at),
                                            opt("launch_prefs", &T::launch_prefs)};
};
