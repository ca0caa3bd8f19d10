// The `fetched_at` of catalog documents.
#pragma once

#include <string>

#include "json/json.h"

namespace qv::registry {

// The document's `fetched_at` member as the catalog shows it: an RFC 3339
// text kept exactly (surrounding white space included), a count of
// milliseconds (a JSON integer or a string of digits) converted, anything
// else (or a count out of range) the time of the call. Null for no member.
std::string normalize_fetched_at(const json::Json* member);

}  // namespace qv::registry
