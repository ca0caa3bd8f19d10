// Compact JSON text already written, for a value too long to be built
// first: whole, or as segments of texts kept elsewhere, in order, which
// `owner` keeps alive (a long list shares the texts it is made of and is
// written out from them, never copied into one).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::json {

struct WrittenJson {
  std::string text;
  // When not empty, the text instead of `text`.
  std::vector<std::string_view> segments;
  std::shared_ptr<const void> owner;
};

inline std::size_t written_size(const WrittenJson& written) {
  if (written.segments.empty()) return written.text.size();
  std::size_t size = 0;
  for (std::string_view segment : written.segments) size += segment.size();
  return size;
}

// The text added to `out`, whichever form it came in.
inline void append_written(std::string& out, const WrittenJson& written) {
  if (written.segments.empty()) {
    out += written.text;
    return;
  }
  out.reserve(out.size() + written_size(written));
  for (std::string_view segment : written.segments) out += segment;
}

// The whole text in one.
inline std::string joined(const WrittenJson& written) {
  if (written.segments.empty()) return written.text;
  std::string out;
  append_written(out, written);
  return out;
}

}  // namespace qv::json
