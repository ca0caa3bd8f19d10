// The modes, launch modes and configuration options an agent offers, as they
// travel inside the session and agent replies.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/codec.h"

namespace qv::api {

struct SessionModeInfo {
  std::string id;
  std::string name;
  std::optional<std::string> description;
};

// Same shape as SessionModeInfo, a model of its own (its errors name it).
struct LaunchModeInfo {
  std::string id;
  std::string name;
  std::optional<std::string> description;
};

struct SessionConfigValueInfo {
  std::string value;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> group;  // the group's display name
};

struct SessionConfigOptionInfo {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> category;  // free text
  std::string type;                     // free text; the daemon gives "select"
  std::string current_value;
  std::vector<SessionConfigValueInfo> options;
};

}  // namespace qv::api

template <>
struct qv::json::Record<qv::api::SessionModeInfo> {
  using T = qv::api::SessionModeInfo;
  static constexpr std::string_view name = "SessionModeInfo";
  static constexpr auto fields =
      std::tuple{req("id", &T::id), req("name", &T::name), opt("description", &T::description)};
};

template <>
struct qv::json::Record<qv::api::LaunchModeInfo> {
  using T = qv::api::LaunchModeInfo;
  static constexpr std::string_view name = "LaunchModeInfo";
  static constexpr auto fields =
      std::tuple{req("id", &T::id), req("name", &T::name), opt("description", &T::description)};
};

template <>
struct qv::json::Record<qv::api::SessionConfigValueInfo> {
  using T = qv::api::SessionConfigValueInfo;
  static constexpr std::string_view name = "SessionConfigValueInfo";
  static constexpr auto fields = std::tuple{req("value", &T::value), req("name", &T::name),
                                            opt("description", &T::description), opt("group", &T::group)};
};

template <>
struct qv::json::Record<qv::api::SessionConfigOptionInfo> {
  using T = qv::api::SessionConfigOptionInfo;
  static constexpr std::string_view name = "SessionConfigOptionInfo";
  static constexpr auto fields = std::tuple{req("id", &T::id),
                                            req("name", &T::name),
                                            opt("description", &T::description),
                                            opt("category", &T::category),
                                            req("type", &T::type),
                                            req("current_value", &T::current_value),
                                            req("options", &T::options)};
};
