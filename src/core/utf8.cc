#include "core/utf8.h"

#include <cstdint>

namespace qv::core {

namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes consumed; for an invalid sequence, its maximal subpart
  bool valid;
};

// Decodes the code point starting at `s[0]` following the well-formed byte
// table of the Unicode standard (Table 3-7).
Decoded decode(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xbf;  // range of the second byte
  char32_t cp;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
    cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2;
    cp = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return {0, 1, false};
  }

  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return {0, i, false};
    std::uint8_t b = byte(i);
    std::uint8_t min = i == 1 ? lo : 0x80;
    std::uint8_t max = i == 1 ? hi : 0xbf;
    if (b < min || b > max) return {0, i, false};
    cp = cp << 6 | (b & 0x3f);
  }
  return {cp, need + 1, true};
}

void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII runs are the common case.
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = decode(bytes.substr(i));
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    Decoded d = decode(bytes.substr(i));
    if (d.valid) {
      out.append(bytes.substr(i, d.length));
    } else {
      append_code_point(out, U'\uFFFD');
    }
    i += d.length;
  }
  return out;
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000a: case 0x000b: case 0x000c: case 0x000d:
    case 0x0020: case 0x0085: case 0x00a0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

bool contains_unicode_whitespace(std::string_view text) {
  while (!text.empty()) {
    Decoded d = decode(text);
    if (d.valid && is_unicode_whitespace(d.code_point)) return true;
    text.remove_prefix(d.length);
  }
  return false;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  // Front: decode forward while the code point is white space.
  while (!text.empty()) {
    Decoded d = decode(text);
    if (!d.valid || !is_unicode_whitespace(d.code_point)) break;
    text.remove_prefix(d.length);
  }
  // Back: a code point is at most four bytes; find where the last one starts.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<std::uint8_t>(text[start]) & 0xc0) == 0x80) {
      --start;
    }
    Decoded d = decode(text.substr(start));
    if (!d.valid || start + d.length != text.size() || !is_unicode_whitespace(d.code_point)) break;
    text.remove_suffix(d.length);
  }
  return text;
}

std::size_t utf8_sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  Decoded d = decode(bytes);
  return d.valid ? d.length : 0;
}

char32_t next_code_point(std::string_view text, std::size_t& i) {
  Decoded d = decode(text.substr(i));
  i += d.length;
  return d.valid ? d.code_point : U'\uFFFD';
}

void append_utf8(std::string& out, char32_t code_point) { append_code_point(out, code_point); }

}  // namespace qv::core
