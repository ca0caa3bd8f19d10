// Walking the nested objects of the preferences document. Readers treat a
// level that is missing or not an object as absent; writers create it, or
// replace it with an empty object, so a damaged level never blocks a store.
#pragma once

#include <string_view>

#include "json/json.h"

namespace qv::preferences {

// The member `key` of `parent` when `parent` is an object holding it; null otherwise.
const json::Json* find_member(const json::Json& parent, std::string_view key);

// The member `key` of `parent` when both are objects; null otherwise.
const json::Json* find_object(const json::Json& parent, std::string_view key);

// The object member `key` of `parent` (which must be an object), added at
// the end when missing and replaced in place by {} when it is not an object.
json::Json& object_level(json::Json& parent, std::string_view key);

}  // namespace qv::preferences
