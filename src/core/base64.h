#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace qv::core {

// Both decoders are strict so that each byte string has exactly one accepted
// text: no white space, no stray characters, exact padding rules, and the
// unused low bits of the last character must be zero.
struct Base64Error {
  enum class Kind { InvalidCharacter, InvalidPadding, InvalidLength, NonCanonical };
  Kind kind;
  std::size_t position;  // byte offset in the text where the fault was found

  std::string message() const;
};

// Standard alphabet (+ /) with "=" padding; padding is required on decode.
std::string base64_encode(ByteView bytes);
std::expected<Bytes, Base64Error> base64_decode(std::string_view text);

// URL-safe alphabet (- _) without padding; "=" is refused on decode.
std::string base64url_encode(ByteView bytes);
// The same written at `out`, which holds base64url_encoded_size(bytes.size())
// characters: for callers that place the text inside a larger one.
std::size_t base64url_encoded_size(std::size_t byte_count);
void base64url_encode_to(ByteView bytes, char* out);
std::expected<Bytes, Base64Error> base64url_decode(std::string_view text);

}  // namespace qv::core
