#include "registry/entry_members.h"

namespace qv::registry {

const std::string* string_member(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return nullptr;
  return &member->get_ref<const std::string&>();
}

std::vector<std::string> string_items(const json::Json& object, std::string_view key) {
  std::vector<std::string> out;
  if (!object.is_object()) return out;
  auto member = object.find(key);
  if (member == object.end() || !member->is_array()) return out;
  for (const json::Json& item : *member) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::map<std::string, std::string> string_members(const json::Json& object, std::string_view key) {
  std::map<std::string, std::string> out;
  if (!object.is_object()) return out;
  auto member = object.find(key);
  if (member == object.end() || !member->is_object()) return out;
  for (const auto& [name, value] : member->items()) {
    if (value.is_string()) out.insert_or_assign(name, value.get<std::string>());
  }
  return out;
}

}  // namespace qv::registry
