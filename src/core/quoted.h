// Texts shown inside messages and log lines, quoted so that control
// characters and quotes in them cannot be mistaken for the surrounding text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::core {

// Between double quotes; a quote or backslash gets a backslash before it,
// tab, CR, LF and NUL are \t \r \n \0, and any other control, separator or
// invisible format character is \u{hex}. Invalid UTF-8 is read lossily.
std::string debug_quoted(std::string_view text);

// ["a", "b"]: each element quoted, comma-separated, in brackets.
std::string debug_quoted_list(const std::vector<std::string>& items);

}  // namespace qv::core
