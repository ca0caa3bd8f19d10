#pragma once

namespace qv::cli {

// The daemon's own events, under the program's name.
inline constexpr char kLogTarget[] = "quillvane";

}  // namespace qv::cli
