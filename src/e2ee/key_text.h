// A 32-byte X25519 key from its text form, as the identity file and the
// handshake carry it: white space trimmed, then strict base64url.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "core/secret.h"

namespace qv::e2ee {

struct KeyTextError {
  enum class Kind { Undecodable, WrongLength };
  Kind kind;
  core::Base64Error base64{};  // Undecodable
  std::size_t length = 0;      // WrongLength: the decoded length

  // The decoder's text, or "expected 32 bytes, got {length}".
  std::string message() const;
};

// Trims Unicode white space from both ends, then decodes base64url without
// padding ("=" and non-zero spare bits in the last character are refused);
// the result must be exactly 32 bytes. It wipes itself, since the text may
// hold a secret; every intermediate copy is wiped too.
std::expected<core::SecretKey, KeyTextError> decode_key_text(std::string_view text);

}  // namespace qv::e2ee
