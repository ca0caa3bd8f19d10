#include "cli/config_dir.h"

#include "core/env.h"

namespace qv::cli {

std::optional<std::filesystem::path> config_dir() {
  std::optional<std::string> base = core::env_raw("USERPROFILE");
  if (!base) base = core::env_raw("HOME");
  if (!base) return std::nullopt;
  if (base->empty()) return std::filesystem::path(".quillvane");
  return std::filesystem::path(*base) / ".quillvane";
}

}  // namespace qv::cli
