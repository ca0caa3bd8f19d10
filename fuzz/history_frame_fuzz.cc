// The binary history frame decoder, unpacker and metadata rewriter on
// arbitrary bytes; a frame that decodes rewrites to one with the same body.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "records/binary_history.h"
#include "records/gzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::core::ByteView frame(data, size);
  auto decoded = qv::records::decode_binary_history_frame(frame);
  (void)qv::records::unpack_binary_history_frame(frame);
  // Keep single runs small; the bound itself is covered by the tests.
  (void)qv::records::gunzip(qv::core::as_chars(frame), 1 << 20);
  if (!decoded) return 0;
  auto rewritten =
      qv::records::rewrite_binary_history_metadata(frame, qv::json::Json::object({{"target_client_id", "c1"}}));
  if (!rewritten) __builtin_trap();
  auto again = qv::records::decode_binary_history_frame(*rewritten);
  if (!again || !again->metadata.is_object() || again->metadata["target_client_id"] != "c1") __builtin_trap();
  const size_t body = size - decoded->body_offset;
  if (rewritten->size() - again->body_offset != body ||
      (body != 0 && std::memcmp(rewritten->data() + again->body_offset, data + decoded->body_offset, body) != 0)) {
    __builtin_trap();
  }
  return 0;
}
