// application/x-www-form-urlencoded name and value pairs, read and written
// as the WHATWG URL Standard says.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::net {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Splits on "&", skips empty pieces, splits each at its first "=" (none: an
// empty value), turns "+" into a space and decodes percent escapes; bytes
// that are not UTF-8 become U+FFFD.
FormPairs parse_form_urlencoded(std::string_view input);

// "name=value" pairs joined with "&": ASCII letters, digits, "*", "-", "."
// and "_" kept, a space written "+", every other byte as "%XX".
std::string serialize_form_urlencoded(const FormPairs& pairs);

// Percent-decodes bytes ("%" not followed by two hex digits stays as it is).
std::string percent_decode(std::string_view input);

}  // namespace qv::net
