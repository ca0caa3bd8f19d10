// The strict JSON text reader: one value, refusals with exact texts and positions.
#pragma once

#include <expected>
#include <string_view>

#include "json/error.h"
#include "json/json.h"

namespace qv::json {

// Reads exactly one JSON value. Refuses a byte-order mark, trailing
// characters, trailing commas, invalid UTF-8 and nesting of 128 levels.
// A key given twice keeps its last value at the place of the first.
std::expected<Json, ReadError> parse(std::string_view text);

}  // namespace qv::json
