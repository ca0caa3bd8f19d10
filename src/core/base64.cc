#include "core/base64.h"

#include <array>

#include <fmt/format.h>

namespace qv::core {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

std::string encode(ByteView in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t v = in[i] << 16;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = in[i] << 16 | in[i + 1] << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

std::unexpected<Base64Error> fail(Base64Error::Kind kind, std::size_t position) {
  return std::unexpected(Base64Error{kind, position});
}

// Decodes unpadded symbols; `text` has had any padding removed already.
std::expected<Bytes, Base64Error> decode_symbols(std::string_view text, const DecodeTable& table) {
  if (text.size() % 4 == 1) return fail(Base64Error::Kind::InvalidLength, text.size());
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    std::int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) {
      return fail(c == '=' ? Base64Error::Kind::InvalidPadding : Base64Error::Kind::InvalidCharacter, i);
    }
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits (2 or 4) belong to no byte; a canonical encoder writes zeros.
  if (acc != 0) return fail(Base64Error::Kind::NonCanonical, text.size() - 1);
  return out;
}

}  // namespace

std::string Base64Error::message() const {
  switch (kind) {
    case Kind::InvalidCharacter:
      return fmt::format("invalid base64 character at offset {}", position);
    case Kind::InvalidPadding:
      return fmt::format("invalid base64 padding at offset {}", position);
    case Kind::InvalidLength:
      return fmt::format("invalid base64 length {}", position);
    case Kind::NonCanonical:
      return fmt::format("non-canonical base64: unused bits set at offset {}", position);
  }
  return "invalid base64";
}

std::string base64_encode(ByteView bytes) { return encode(bytes, kStandard, true); }
std::string base64url_encode(ByteView bytes) { return encode(bytes, kUrlSafe, false); }

std::expected<Bytes, Base64Error> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail(Base64Error::Kind::InvalidLength, text.size());
  // Padding is only ever the last one or two characters; a "=" anywhere
  // else is caught while decoding the symbols.
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  return decode_symbols(text.substr(0, text.size() - padding), kStandardTable);
}

std::expected<Bytes, Base64Error> base64url_decode(std::string_view text) {
  return decode_symbols(text, kUrlSafeTable);
}

}  // namespace qv::core
