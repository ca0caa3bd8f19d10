// A download's progress on a terminal: one line, redrawn in place.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace qv::update {

// "  1.5 MiB / 40 MiB (3%)", or "  1.5 MiB" when the size is not known.
std::string progress_text(std::uint64_t received, std::optional<std::uint64_t> total);

class ProgressLine {
 public:
  explicit ProgressLine(std::ostream& out) : out_(out) {}
  // Redraws the line when its text changed.
  void update(std::uint64_t received, std::optional<std::uint64_t> total);
  // Ends the line, when one was drawn.
  void finish();

 private:
  std::ostream& out_;
  std::string shown_;
};

}  // namespace qv::update
