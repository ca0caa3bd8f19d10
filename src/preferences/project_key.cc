#include "preferences/project_key.h"

#include "core/utf8.h"

namespace qv::preferences {

std::string normalize_cwd(std::string_view cwd) {
  std::string_view key = core::trim_unicode_whitespace(cwd);
  if (key.size() > 1) {
    while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  }
  return std::string(key);
}

}  // namespace qv::preferences
