#include "router/request_fields.h"

namespace qv::router {

std::optional<std::string> query_text(const Query& query, const std::string& name) {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

const json::Json* body_field(const Body& body, std::string_view key) {
  if (!body || !body->is_object()) return nullptr;
  auto it = body->find(key);
  return it == body->end() ? nullptr : &*it;
}

std::optional<std::string> body_text(const Body& body, std::string_view key) {
  const json::Json* field = body_field(body, key);
  if (!field || !field->is_string()) return std::nullopt;
  return field->get<std::string>();
}

bool body_flag(const Body& body, std::string_view key, bool fallback) {
  const json::Json* field = body_field(body, key);
  return field && field->is_boolean() ? field->get<bool>() : fallback;
}

const json::Json* body_list(const Body& body, std::string_view key) {
  const json::Json* field = body_field(body, key);
  return field && field->is_array() ? field : nullptr;
}

const json::Json* body_object(const Body& body, std::string_view key) {
  const json::Json* field = body_field(body, key);
  return field && field->is_object() ? field : nullptr;
}

}  // namespace qv::router
