// The HTTP API's request readers on arbitrary bytes: the first byte picks
// the reader, the rest is its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/utf8.h"
#include "quillvane-api/models/body.h"
#include "quillvane-api/models/encode.h"
#include "quillvane-api/models/query.h"
#include "quillvane-api/models/validation.h"
#include "quillvane-api/server/api_router.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// What a body reader accepts writes back to text that reads to the same record.
template <class T>
void body_round_trip(std::string_view text) {
  auto read = qv::api::parse_body<T>(text);
  if (!read) {
    check(!read.error().message.empty());
    return;
  }
  std::string written = qv::api::write_json(*read);
  auto again = qv::api::parse_body<T>(written);
  check(again.has_value() && qv::api::write_json(*again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      (void)qv::api::parse_load_history_query(in);
      break;
    case 1: {
      auto q = qv::api::parse_list_dir_query(in);
      if (q) check(qv::core::is_valid_utf8(q->path));
      break;
    }
    case 2: {
      auto id = qv::api::decode_path_id(in);
      if (id) check(qv::core::is_valid_utf8(*id));
      break;
    }
    case 3:
      (void)qv::api::is_json_content_type(in);
      break;
    case 4:
      body_round_trip<qv::api::CreateSessionRequest>(in);
      break;
    case 5:
      body_round_trip<std::optional<qv::api::CancelSessionRequest>>(in);
      break;
    case 6:
      body_round_trip<qv::api::SetModelOptionOrderRequest>(in);
      break;
    case 7: {
      const bool html = qv::api::contains_html(in);
      // Without "<" or NUL there is nothing the tokenizer could emit.
      if (in.find('<') == std::string_view::npos && in.find('\0') == std::string_view::npos) check(!html);
      break;
    }
  }
  return 0;
}
