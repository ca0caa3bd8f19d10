// The strict reader against nlohmann's parser on the same bytes. Whatever
// nlohmann refuses, the strict reader refuses too; whatever it accepts, the
// strict reader accepts with the same value, unless the text is one the
// strict reader refuses on purpose: a byte-order mark, invalid UTF-8 (outside
// strings too) or nesting past its limit, which it must refuse. A key given
// twice keeps its last value at the place of the first in both.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "json/reader.h"

namespace {

// Deepest nesting the strict reader takes (the outermost level counted).
constexpr int kMaxDepth = 127;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // nlohmann takes a NUL byte for the end of the text. The strict reader
  // refuses any text holding one; the two are compared on what precedes it.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    if (qv::json::parse(text)) __builtin_trap();
    text = text.substr(0, nul);
  }
  int depth = 0, max_depth = 0;
  auto track_depth = [&](int, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json&) {
    using Event = nlohmann::ordered_json::parse_event_t;
    if (event == Event::object_start || event == Event::array_start) max_depth = std::max(max_depth, ++depth);
    if (event == Event::object_end || event == Event::array_end) --depth;
    return true;
  };
  const nlohmann::ordered_json theirs = nlohmann::ordered_json::parse(text, track_depth, /*allow_exceptions=*/false);
  auto ours = qv::json::parse(text);

  if (theirs.is_discarded()) {
    if (ours) __builtin_trap();
    return 0;
  }
  const bool refused_on_purpose = text.starts_with("\xEF\xBB\xBF") || !qv::core::is_valid_utf8(text) ||
                                  max_depth > kMaxDepth;
  if (refused_on_purpose ? ours.has_value() : !ours || *ours != theirs) __builtin_trap();
  return 0;
}
