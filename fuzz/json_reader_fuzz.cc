// The strict reader, and typed reading over what it accepts, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/codec.h"
#include "json/reader.h"
#include "json/writer.h"

namespace {
struct Sample {
  std::string name;
  std::optional<uint32_t> count;
  std::vector<std::map<std::string, std::string>> items;
  qv::json::Json extra;
};
}  // namespace

template <>
struct qv::json::Record<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::tuple{req("name", &Sample::name), opt("count", &Sample::count),
                                            dflt("items", &Sample::items), dflt("extra", &Sample::extra)};
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = qv::json::parse(text)) {
    // What was read writes back to text that reads to the same value.
    std::string again = qv::json::dump(*v);
    auto w = qv::json::parse(again);
    if (!w || qv::json::dump(*w) != again) __builtin_trap();
  }
  (void)qv::json::read_text<Sample>(text);
  return 0;
}
