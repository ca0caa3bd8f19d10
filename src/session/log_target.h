#pragma once

#include <string_view>

namespace qv::session {

// Every event of a session and its turns.
inline constexpr std::string_view kTarget = "quillvane::session";

}  // namespace qv::session
