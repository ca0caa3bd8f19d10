// The recent standard error of a tunnel client, kept for failure texts.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace qv::tunnel {

// Whole lines, each followed by "\n". Past 8192 bytes it is cut to its last
// 4096, moved forward to the next UTF-8 character boundary, so a long-lived
// client never grows it and it never holds a broken character.
class StderrTail {
 public:
  static constexpr std::size_t kLimit = 8192;
  static constexpr std::size_t kKeep = 4096;

  void append_line(std::string_view line);
  std::string text() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace qv::tunnel
