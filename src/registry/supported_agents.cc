#include "registry/supported_agents.h"

#include <cstdio>
#include <cstdlib>

#include "json/reader.h"

namespace qv::registry {

namespace embedded {
extern const std::string_view supported_agents_json;
}

std::expected<std::vector<std::string>, std::string> parse_supported_agents(std::string_view text) {
  auto fault = std::unexpected(std::string("registry/supported-agents.json must be a JSON array of agent ids"));
  auto value = json::parse(text);
  if (!value || !value->is_array()) return fault;
  std::vector<std::string> ids;
  for (const json::Json& id : *value) {
    if (!id.is_string()) return fault;
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

const std::vector<std::string>& supported_agent_ids() {
  static const std::vector<std::string> ids = [] {
    auto parsed = parse_supported_agents(embedded::supported_agents_json);
    if (!parsed) {
      std::fprintf(stderr, "%s\n", parsed.error().c_str());
      std::abort();
    }
    return std::move(*parsed);
  }();
  return ids;
}

std::optional<std::size_t> supported_agent_position(std::string_view id) {
  const auto& ids = supported_agent_ids();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == id) return i;
  }
  return std::nullopt;
}

std::string_view platform_key() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

}  // namespace qv::registry
