#include "service/daemon_log.h"

#include <deque>
#include <fstream>
#include <system_error>

namespace qv::service {

std::uintmax_t daemon_log_size(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

std::vector<std::string> daemon_log_tail(const std::filesystem::path& path, std::uintmax_t offset, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  if (offset > daemon_log_size(path)) offset = 0;
  in.seekg(static_cast<std::streamoff>(offset));
  std::deque<std::string> last;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    last.push_back(std::move(line));
    if (last.size() > count) last.pop_front();
  }
  return {std::make_move_iterator(last.begin()), std::make_move_iterator(last.end())};
}

}  // namespace qv::service
