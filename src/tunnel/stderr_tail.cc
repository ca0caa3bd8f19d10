#include "tunnel/stderr_tail.h"

namespace qv::tunnel {
namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

}  // namespace

void StderrTail::append_line(std::string_view line) {
  const std::scoped_lock lock(mutex_);
  text_.append(line);
  text_.push_back('\n');
  if (text_.size() <= kLimit) return;
  std::size_t cut = text_.size() - kKeep;
  while (cut < text_.size() && is_continuation_byte(text_[cut])) ++cut;
  text_.erase(0, cut);
}

std::string StderrTail::text() const {
  const std::scoped_lock lock(mutex_);
  return text_;
}

}  // namespace qv::tunnel
