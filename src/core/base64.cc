#include "core/base64.h"

#include <array>
#include <bit>
#include <cstring>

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

// Two symbols per entry: one lookup covers 12 bits (8 KiB, which stays in
// cache while a long input is encoded).
struct PairTable {
  std::array<std::array<char, 2>, 4096> pairs{};
  std::string_view alphabet;
};

constexpr PairTable make_pairs(std::string_view alphabet) {
  PairTable table{{}, alphabet};
  for (std::size_t i = 0; i < table.pairs.size(); ++i) table.pairs[i] = {alphabet[i >> 6], alphabet[i & 63]};
  return table;
}

constexpr PairTable kStandardPairs = make_pairs(kStandard);
constexpr PairTable kUrlSafePairs = make_pairs(kUrlSafe);

const PairTable& pair_table(bool url_safe) { return url_safe ? kUrlSafePairs : kStandardPairs; }

std::size_t encoded_size(std::size_t n, bool pad) {
  const std::size_t rest = n % 3;
  return n / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
}

// Writes exactly encoded_size(in.size(), pad) characters at `p`. Sealed
// payloads of megabytes go through here: six input bytes per step, read as
// one 64-bit word (eight bytes, so the last steps fall back to three).
void encode_to(ByteView in, const PairTable& table, bool pad, char* p) {
  const std::uint8_t* s = in.data();
  std::size_t left = in.size();
  const auto put = [&](std::uint32_t twelve_bits) {
    std::memcpy(p, table.pairs[twelve_bits].data(), 2);
    p += 2;
  };
  for (; left >= 8; left -= 6, s += 6) {
    std::uint64_t v;
    std::memcpy(&v, s, 8);
    if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
    put(static_cast<std::uint32_t>(v >> 52) & 4095);
    put(static_cast<std::uint32_t>(v >> 40) & 4095);
    put(static_cast<std::uint32_t>(v >> 28) & 4095);
    put(static_cast<std::uint32_t>(v >> 16) & 4095);
  }
  for (; left >= 3; left -= 3, s += 3) {
    const std::uint32_t v = s[0] << 16 | s[1] << 8 | s[2];
    put(v >> 12);
    put(v & 4095);
  }
  if (left != 0) {
    const std::string_view alphabet = table.alphabet;
    const std::uint32_t v = s[0] << 16 | (left == 2 ? s[1] << 8 : 0);
    *p++ = alphabet[v >> 18 & 63];
    *p++ = alphabet[v >> 12 & 63];
    if (left == 2) *p++ = alphabet[v >> 6 & 63];
    if (pad) *p++ = '=';
    if (pad && left == 1) *p = '=';
  }
}

std::string encode(ByteView in, bool url_safe, bool pad) {
  // Sized once and written through a pointer. (Not resize_and_overwrite:
  // g++ 12's sets a wrong length when a short string grows.)
  std::string out(encoded_size(in.size(), pad), '\0');
  encode_to(in, pair_table(url_safe), pad, out.data());
  return out;
}

std::unexpected<Base64Error> fail(Base64Error::Kind kind, std::size_t position) {
  return std::unexpected(Base64Error{kind, position});
}

// Decodes unpadded symbols; `text` has had any padding removed already.
std::expected<Bytes, Base64Error> decode_symbols(std::string_view text, const DecodeTable& table) {
  if (text.size() % 4 == 1) return fail(Base64Error::Kind::InvalidLength, text.size());
  const std::size_t full = text.size() / 4;
  const std::size_t rest = text.size() % 4;  // 0, 2 or 3 symbols: 0, 1 or 2 bytes
  Bytes out(full * 3 + (rest == 0 ? 0 : rest - 1));
  auto symbol = [&](std::size_t i, std::uint32_t& v) -> bool {
    const std::int8_t s = table[static_cast<unsigned char>(text[i])];
    v = v << 6 | static_cast<std::uint32_t>(s);
    return s >= 0;
  };
  auto refuse = [&](std::size_t i) {
    return fail(text[i] == '=' ? Base64Error::Kind::InvalidPadding : Base64Error::Kind::InvalidCharacter, i);
  };
  std::uint8_t* p = out.data();
  for (std::size_t g = 0; g < full; ++g, p += 3) {
    const std::size_t i = g * 4;
    std::uint32_t v = 0;
    bool ok = symbol(i, v);
    ok &= symbol(i + 1, v);
    ok &= symbol(i + 2, v);
    ok &= symbol(i + 3, v);
    if (!ok) {
      for (std::size_t k = i;; ++k) {
        if (table[static_cast<unsigned char>(text[k])] < 0) return refuse(k);
      }
    }
    p[0] = static_cast<std::uint8_t>(v >> 16);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v);
  }
  if (rest != 0) {
    const std::size_t i = full * 4;
    std::uint32_t v = 0;
    for (std::size_t k = i; k < text.size(); ++k) {
      if (!symbol(k, v)) return refuse(k);
    }
    // Leftover bits (2 or 4) belong to no byte; a canonical encoder writes zeros.
    if (rest == 2) {
      if ((v & 0xf) != 0) return fail(Base64Error::Kind::NonCanonical, text.size() - 1);
      p[0] = static_cast<std::uint8_t>(v >> 4);
    } else {
      if ((v & 0x3) != 0) return fail(Base64Error::Kind::NonCanonical, text.size() - 1);
      p[0] = static_cast<std::uint8_t>(v >> 10);
      p[1] = static_cast<std::uint8_t>(v >> 2);
    }
  }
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

std::string base64_encode(ByteView bytes) { return encode(bytes, false, true); }
std::string base64url_encode(ByteView bytes) { return encode(bytes, true, false); }

std::size_t base64url_encoded_size(std::size_t byte_count) { return encoded_size(byte_count, false); }

void base64url_encode_to(ByteView bytes, char* out) { encode_to(bytes, pair_table(true), false, out); }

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
