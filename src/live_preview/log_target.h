#pragma once

namespace qv::live_preview {

// Every event of the live previews.
inline constexpr char kLogTarget[] = "quillvane::live_preview";

}  // namespace qv::live_preview
