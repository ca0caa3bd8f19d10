#include "registry/error_text.h"

#include <cstdint>

namespace qv::registry {

std::string spawn_error_text(const proc::Error& error) {
  return error.sys_errno() != 0 ? system_error_text(error.sys_errno()) : error.message();
}

std::string status_failure(std::string_view lead, const proc::ExitStatus& status) {
  if (status.signal != 0) return std::string(lead) + ": killed by signal " + std::to_string(status.signal);
  return std::string(lead) + " with status " + std::to_string(static_cast<std::int32_t>(status.code));
}

}  // namespace qv::registry

namespace qv::registry {

namespace {

// The range the byte after `lead` must fall in, and how many continuation
// bytes `lead` announces; 0 for a byte that cannot start a sequence.
struct Lead {
  unsigned char low = 0x80, high = 0xBF;
  int continuation = 0;
};

Lead lead_of(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {0x80, 0xBF, 1};
  if (b == 0xE0) return {0xA0, 0xBF, 2};
  if (b == 0xED) return {0x80, 0x9F, 2};
  if (b >= 0xE1 && b <= 0xEF) return {0x80, 0xBF, 2};
  if (b == 0xF0) return {0x90, 0xBF, 3};
  if (b >= 0xF1 && b <= 0xF3) return {0x80, 0xBF, 3};
  if (b == 0xF4) return {0x80, 0x8F, 3};
  return {};
}

}  // namespace

std::optional<std::string> utf8_error_text(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    const Lead lead = lead_of(b);
    std::size_t length = 1;
    bool complete = lead.continuation > 0;
    for (int k = 1; complete && k <= lead.continuation; ++k) {
      if (i + k >= bytes.size()) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      }
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      const bool fits = k == 1 ? (c >= lead.low && c <= lead.high) : (c >= 0x80 && c <= 0xBF);
      if (!fits) {
        complete = false;
        break;
      }
      ++length;
    }
    if (!complete) {
      return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " + std::to_string(i);
    }
    i += length;
  }
  return std::nullopt;
}

}  // namespace qv::registry
