#pragma once

#include <string_view>

namespace qv::records {

// Every event of the session records.
inline constexpr std::string_view kTarget = "quillvane::session_records";

}  // namespace qv::records
