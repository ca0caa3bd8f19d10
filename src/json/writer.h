// The JSON writer: keys in insertion order, exact escapes, shortest floats.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"

namespace qv::json {

// Compact text: no white space between tokens.
std::string dump(const Json& value);
// Two-space indented text, one member or element a line.
std::string dump_pretty(const Json& value);

void append(std::string& out, const Json& value);
// A JSON string literal; invalid UTF-8 is written as U+FFFD, never refused.
void append_string(std::string& out, std::string_view text);
// Shortest text that reads back to the same value; whole numbers keep ".0";
// large and small magnitudes use an exponent ("1e+16"); NaN and infinities are null.
void append_float(std::string& out, double value);

}  // namespace qv::json
