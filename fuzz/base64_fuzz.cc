// Both base64 decoders must accept exactly the canonical texts: whatever they
// accept must encode back to the same text, and every encoding must decode.

#include <cstdlib>
#include <string_view>

#include "core/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qv::core::ByteView bytes(data, size);

  if (auto decoded = qv::core::base64_decode(text)) {
    if (qv::core::base64_encode(*decoded) != text) std::abort();
  }
  if (auto decoded = qv::core::base64url_decode(text)) {
    if (qv::core::base64url_encode(*decoded) != text) std::abort();
  }
  auto standard = qv::core::base64_decode(qv::core::base64_encode(bytes));
  auto url = qv::core::base64url_decode(qv::core::base64url_encode(bytes));
  if (!standard || !url) std::abort();
  if (!std::equal(standard->begin(), standard->end(), bytes.begin(), bytes.end())) std::abort();
  if (!std::equal(url->begin(), url->end(), bytes.begin(), bytes.end())) std::abort();
  return 0;
}
