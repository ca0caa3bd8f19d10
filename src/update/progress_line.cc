#include "update/progress_line.h"

#include <ostream>

#include "download/size_text.h"

namespace qv::update {

std::string progress_text(std::uint64_t received, std::optional<std::uint64_t> total) {
  std::string text = "  " + download::size_text(received);
  if (total && *total > 0) {
    const std::uint64_t percent = received >= *total ? 100 : received * 100 / *total;
    text += " / " + download::size_text(*total) + " (" + std::to_string(percent) + "%)";
  }
  return text;
}

void ProgressLine::update(std::uint64_t received, std::optional<std::uint64_t> total) {
  std::string text = progress_text(received, total);
  if (text == shown_) return;
  // Spaces wipe what a longer earlier text left.
  const std::size_t wipe = shown_.size() > text.size() ? shown_.size() - text.size() : 0;
  out_ << '\r' << text << std::string(wipe, ' ') << std::flush;
  shown_ = std::move(text);
}

void ProgressLine::finish() {
  if (shown_.empty()) return;
  out_ << '\n' << std::flush;
  shown_.clear();
}

}  // namespace qv::update
