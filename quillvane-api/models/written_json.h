// A reply already written as compact JSON text, for a reply too long to be
// built as records first; written out as it is.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::api {

struct WrittenJson {
  std::string text;
  // Or, when not empty, the text as segments of texts kept elsewhere, in
  // order, which `owner` keeps alive: a long list shares the texts it is
  // made of and is written out from them, never copied into one.
  std::vector<std::string_view> segments;
  std::shared_ptr<const void> owner;
};

// The whole text, whichever form it came in.
inline std::string joined(const WrittenJson& written) {
  if (written.segments.empty()) return written.text;
  std::size_t size = 0;
  for (std::string_view segment : written.segments) size += segment.size();
  std::string out;
  out.reserve(size);
  for (std::string_view segment : written.segments) out += segment;
  return out;
}

}  // namespace qv::api
