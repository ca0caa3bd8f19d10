#include "acp/agent_stderr.h"

#include <optional>
#include <string>

#include <boost/system/system_error.hpp>

#include "core/log.h"

namespace qv::acp {
namespace {

// The length of `text` without a UTF-8 sequence left incomplete at its end.
std::size_t complete_prefix(std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(text[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return need > back ? n - back : n;
  }
  return n;
}

}  // namespace

async::Task<void> read_stderr_lines(proc::PipeReader err, std::function<void(std::string_view line)> on_line) {
  std::string line;
  bool dropping = false;  // the rest of a cut line, up to its line feed
  bool cut_logged = false;
  // A carriage return is part of the line's end only before a line feed.
  auto emit = [&](bool at_line_feed) {
    std::string_view text = line;
    if (at_line_feed && text.ends_with('\r')) text.remove_suffix(1);
    on_line(text);
    line.clear();
  };
  for (;;) {
    std::optional<std::string> chunk;
    try {
      chunk = co_await err.read_chunk(kMaxStderrLineBytes);
    } catch (const boost::system::system_error&) {
      break;
    }
    if (!chunk) break;
    std::string_view rest = *chunk;
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      std::string_view piece = rest.substr(0, nl);
      if (!dropping) {
        const std::size_t room = kMaxStderrLineBytes - line.size();
        if (piece.size() <= room) {
          line.append(piece);
        } else {
          line.append(piece.substr(0, room));
          line.erase(complete_prefix(line));  // erase, not resize: g++ 12 sees an overflow in the latter
          if (!cut_logged) {
            core::log::warn("quillvane::acp", "agent stderr line too long; cut",
                            {{"limit_bytes", static_cast<std::uint64_t>(kMaxStderrLineBytes)}});
            cut_logged = true;
          }
          emit(false);
          dropping = true;
        }
      }
      if (nl == std::string_view::npos) break;
      if (!dropping) emit(true);
      dropping = false;
      rest.remove_prefix(nl + 1);
    }
  }
  if (!line.empty() && !dropping) emit(false);
}

}  // namespace qv::acp
