#pragma once

#include <string_view>

namespace qv::relay {

// Every event of the relay link.
inline constexpr std::string_view kLogTarget = "quillvane::relay";

}  // namespace qv::relay
