#include "core/error_text.h"

namespace qv::core {

std::string system_error_text(const std::error_code& code) {
  return code.message() + " (os error " + std::to_string(code.value()) + ")";
}

std::string system_error_text(int err) { return system_error_text(std::error_code(err, std::generic_category())); }

}  // namespace qv::core
