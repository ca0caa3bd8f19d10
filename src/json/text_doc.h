// A parsed JSON text that keeps what typed reading needs and a generic value
// loses: the byte span of every value and key, and keys given twice.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.h"

namespace qv::json {

enum class Kind : uint8_t { Null, Bool, Uint, Int, Float, String, Array, Object };

struct TextNode {
  Kind kind = Kind::Null;
  bool boolean = false;
  // A string without escapes: its text stands as it is in the source, and
  // `str` points there rather than into TextDoc::strings.
  bool in_source = false;
  uint32_t begin = 0;  // offset of the first byte
  uint32_t end = 0;    // offset one past the last byte
  union {
    uint64_t uint;
    int64_t sint;
    double real;
    struct {
      uint32_t off, len;  // into TextDoc::strings, or the source (in_source)
    } str;
    struct {
      uint32_t first, count;  // into TextDoc::links; an object's count is its number of pairs
    } kids;
  };
  TextNode() : uint(0) {}
};

struct TextDoc {
  std::string_view text;         // the source, kept alive by the caller
  std::vector<TextNode> nodes;
  std::vector<uint32_t> links;   // children; an object's are key, value, key, value, ...
  std::string strings;           // decoded texts of strings with escapes
  uint32_t root = 0;

  const TextNode& node(uint32_t i) const { return nodes[i]; }
  std::string_view string(const TextNode& n) const {
    return {(n.in_source ? text.data() : strings.data()) + n.str.off, n.str.len};
  }
};

// Parses text strictly into a TextDoc (which views text: keep it alive).
std::expected<TextDoc, ReadError> parse_doc(std::string_view text);
// The same, keeping only the named members of a top-level object: the value
// of any other member is checked and dropped, and may nest to any depth.
std::expected<TextDoc, ReadError> parse_doc(std::string_view text, std::span<const std::string_view> top_level_keys);

}  // namespace qv::json
