// The replies of the agent and catalog operations.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/codec.h"
#include "quillvane-api/models/config_options.h"

namespace qv::api {

struct AgentInfo {
  std::string id;
  std::string name;
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::vector<LaunchModeInfo>> launch_modes;
};

struct BinaryDist {
  std::string archive;
  std::string cmd;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env;
};

struct AgentDistributionNpx {
  std::string package;
  std::optional<std::vector<std::string>> args;
};

// Two independent members, not a tagged union; npm and uvx are dropped.
struct AgentDistribution {
  std::optional<std::map<std::string, BinaryDist>> binary;  // by platform key
  std::optional<AgentDistributionNpx> npx;
};

struct CatalogAgent {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::optional<std::string> repository;
  std::optional<std::string> website;
  std::optional<std::vector<std::string>> authors;
  std::optional<std::string> license;
  std::optional<std::string> icon;
  AgentDistribution distribution;
  std::optional<std::string> installed_version;  // the key is required; null when not installed
  std::string latest_version;
  bool update_available = false;
  std::string install_state;
  std::optional<std::string> install_error;
};

struct CatalogMeta {
  std::string source;
  std::string fetched_at;
};

struct CatalogResponse {
  std::vector<CatalogAgent> agents;
  CatalogMeta meta;
};

struct QueuedAgent {
  bool queued = false;
  std::string agent_id;
};

struct OkAgent {
  bool ok = false;
  std::string agent_id;
};

}  // namespace qv::api

template <>
struct qv::json::Record<qv::api::AgentInfo> {
  using T = qv::api::AgentInfo;
  static constexpr std::string_view name = "AgentInfo";
  static constexpr auto fields = std::tuple{req("id", &T::id), req("name", &T::name), req("available", &T::available),
                                            opt("version", &T::version), opt("launch_modes", &T::launch_modes)};
};

template <>
struct qv::json::Record<qv::api::BinaryDist> {
  using T = qv::api::BinaryDist;
  static constexpr std::string_view name = "BinaryDist";
  static constexpr auto fields =
      std::tuple{req("archive", &T::archive), req("cmd", &T::cmd), opt("args", &T::args), opt("env", &T::env)};
};

template <>
struct qv::json::Record<qv::api::AgentDistributionNpx> {
  using T = qv::api::AgentDistributionNpx;
  static constexpr std::string_view name = "AgentDistributionNpx";
  static constexpr auto fields = std::tuple{req("package", &T::package), opt("args", &T::args)};
};

template <>
struct qv::json::Record<qv::api::AgentDistribution> {
  using T = qv::api::AgentDistribution;
  static constexpr std::string_view name = "AgentDistribution";
  static constexpr auto fields = std::tuple{opt("binary", &T::binary), opt("npx", &T::npx)};
};

template <>
struct qv::json::Record<qv::api::CatalogAgent> {
  using T = qv::api::CatalogAgent;
  static constexpr std::string_view name = "CatalogAgent";
  static constexpr auto fields = std::tuple{req("id", &T::id),
                                            req("name", &T::name),
                                            req("version", &T::version),
                                            req("description", &T::description),
                                            opt("repository", &T::repository),
                                            opt("website", &T::website),
                                            opt("authors", &T::authors),
                                            opt("license", &T::license),
                                            opt("icon", &T::icon),
                                            req("distribution", &T::distribution),
                                            req("installed_version", &T::installed_version),
                                            req("latest_version", &T::latest_version),
                                            req("update_available", &T::update_available),
                                            req("install_state", &T::install_state),
                                            opt("install_error", &T::install_error)};
};

template <>
struct qv::json::Record<qv::api::CatalogMeta> {
  using T = qv::api::CatalogMeta;
  static constexpr std::string_view name = "CatalogMeta";
  static constexpr auto fields = std::tuple{req("source", &T::source), req("fetched_at", &T::fetched_at)};
};

template <>
struct qv::json::Record<qv::api::CatalogResponse> {
  using T = qv::api::CatalogResponse;
  static constexpr std::string_view name = "CatalogResponse";
  static constexpr auto fields = std::tuple{req("agents", &T::agents), req("meta", &T::meta)};
};

template <>
struct qv::json::Record<qv::api::QueuedAgent> {
  using T = qv::api::QueuedAgent;
  static constexpr std::string_view name = "QueuedAgent";
  static constexpr auto fields = std::tuple{req("queued", &T::queued), req("agent_id", &T::agent_id)};
};

template <>
struct qv::json::Record<qv::api::OkAgent> {
  using T = qv::api::OkAgent;
  static constexpr std::string_view name = "OkAgent";
  static constexpr auto fields = std::tuple{req("ok", &T::ok), req("agent_id", &T::agent_id)};
};
