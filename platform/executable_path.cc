#include "platform/executable_path.h"

#include <system_error>

namespace qv::platform {

const std::optional<std::filesystem::path>& own_executable_path() {
  static const std::optional<std::filesystem::path> path = []() -> std::optional<std::filesystem::path> {
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return resolved;
  }();
  return path;
}

}  // namespace qv::platform
