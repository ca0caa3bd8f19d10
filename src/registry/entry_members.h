// Reading the members of a registry entry the lenient way the installer
// does: a member of another type counts as missing.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace qv::registry {

// The member when `object` is an object and the member a string; else null.
const std::string* string_member(const json::Json& object, std::string_view key);

// The strings of an array member, in order; other elements skipped, and a
// missing member or one that is no array gives none.
std::vector<std::string> string_items(const json::Json& object, std::string_view key);

// The string-valued members of an object member, ordered by key.
std::map<std::string, std::string> string_members(const json::Json& object, std::string_view key);

}  // namespace qv::registry
