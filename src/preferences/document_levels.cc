#include "preferences/document_levels.h"

namespace qv::preferences {

const json::Json* find_member(const json::Json& parent, std::string_view key) {
  if (!parent.is_object()) return nullptr;
  auto it = parent.find(key);
  return it == parent.end() ? nullptr : &*it;
}

const json::Json* find_object(const json::Json& parent, std::string_view key) {
  const json::Json* member = find_member(parent, key);
  return member && member->is_object() ? member : nullptr;
}

json::Json& object_level(json::Json& parent, std::string_view key) {
  json::Json& member = parent[std::string(key)];
  if (!member.is_object()) member = json::Json::object();
  return member;
}

}  // namespace qv::preferences
