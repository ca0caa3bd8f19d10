#include "acp/spawn_command.h"

#include <sys/stat.h>

#include "core/env.h"

namespace qv::acp {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<std::string> search_path_dirs(std::string_view name, std::string_view search_path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string candidate(name);
    if (is_executable_file(candidate)) return candidate;
    return std::nullopt;
  }
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string_view dir = search_path.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate.append(name);
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

SpawnCommand resolve_spawn_command(const std::vector<std::string>& words) {
  SpawnCommand out;
  if (words.empty()) return out;
  const std::string search_path = core::env_var("PATH").value_or("");
  out.program = search_path_dirs(words.front(), search_path).value_or(words.front());
  out.args.assign(words.begin() + 1, words.end());
  return out;
}

}  // namespace qv::acp
