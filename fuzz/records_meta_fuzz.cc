// The session metadata reader on arbitrary bytes: what it accepts writes back
// to a file that reads to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/writer.h"
#include "records/record_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto meta = qv::records::read_meta_file(text);
  if (!meta) return 0;
  auto again = qv::records::read_meta_file(qv::records::format_meta_file(*meta));
  if (!again || qv::json::dump(again->session) != qv::json::dump(meta->session) ||
      again->acp_session_id != meta->acp_session_id || again->log.last_event_index != meta->log.last_event_index ||
      again->log.log_file != meta->log.log_file) {
    __builtin_trap();
  }
  return 0;
}
