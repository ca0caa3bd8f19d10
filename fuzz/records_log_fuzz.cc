// Log recovery on arbitrary bytes: the kept lines are a clean prefix whose
// recorded ends fall on line feeds (or the end of an unterminated last line).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/log.h"
#include "records/log_recovery.h"
#include "records/record_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto log = qv::records::recover_log(text, "fuzz");
  if (log.events.size() != log.line_ends.size()) __builtin_trap();
  uint64_t start = 0;
  for (size_t i = 0; i < log.line_ends.size(); ++i) {
    const uint64_t end = log.line_ends[i];
    if (end <= start || end > text.size()) __builtin_trap();
    const bool terminated = text[end - 1] == '\n';
    if (!terminated && (i + 1 != log.line_ends.size() || end != text.size() || !log.open_tail)) __builtin_trap();
    std::string_view line = text.substr(start, end - start);
    if (terminated) line.remove_suffix(1);
    if (terminated && line.ends_with('\r')) line.remove_suffix(1);
    auto parsed = qv::records::read_log_line(line);
    if (!parsed || parsed->event_index != i) __builtin_trap();
    start = end;
  }
  if (log.dropped != (start < text.size())) __builtin_trap();
  return 0;
}
