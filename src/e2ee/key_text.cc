#include "e2ee/key_text.h"

#include <algorithm>

#include "core/utf8.h"

namespace qv::e2ee {

std::string KeyTextError::message() const {
  if (kind == Kind::WrongLength) return "expected 32 bytes, got " + std::to_string(length);
  return base64.message();
}

std::expected<core::SecretKey, KeyTextError> decode_key_text(std::string_view text) {
  auto decoded = core::base64url_decode(core::trim_unicode_whitespace(text));
  if (!decoded) return std::unexpected(KeyTextError{KeyTextError::Kind::Undecodable, decoded.error()});
  core::Bytes& bytes = *decoded;
  if (bytes.size() != 32) {
    const std::size_t length = bytes.size();
    core::secure_wipe(bytes);
    return std::unexpected(KeyTextError{KeyTextError::Kind::WrongLength, {}, length});
  }
  core::SecretKey key;
  std::copy(bytes.begin(), bytes.end(), key.mutable_bytes().begin());
  core::secure_wipe(bytes);
  return key;
}

}  // namespace qv::e2ee
