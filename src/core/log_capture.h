#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::core::log {

// Redirects log events into memory for as long as it lives (colour off), with
// its own filter, then puts back the output that was installed before. Meant
// for tests; one at a time.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // True when some captured line contains `needle`.
  bool contains(std::string_view needle) const;
  void clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::core::log
