// The key under which the preferences document files a project folder.
#pragma once

#include <string>
#include <string_view>

namespace qv::preferences {

// Trims Unicode white space at both ends, then, when more than one byte is
// left, removes every trailing "/" (a trailing backslash stays). Nothing
// else: no case folding, separator conversion or path resolution, so "/"
// stays "/" and "//" becomes the empty key.
std::string normalize_cwd(std::string_view cwd);

}  // namespace qv::preferences
