#include "core/env.h"
#include "core/files.h"
#include "core/utf8.h"
#include "pairing/pairing_context.h"

namespace qv::pairing {

std::string resolve_machine_name(const std::filesystem::path& hostname_file) {
  if (auto name = core::env_var("HOSTNAME")) {
    std::string_view trimmed = core::trim_unicode_whitespace(*name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (auto text = core::read_file(hostname_file); text && core::is_valid_utf8(*text)) {
    std::string_view trimmed = core::trim_unicode_whitespace(*text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "quillvane machine";
}

}  // namespace qv::pairing
