#include "core/env.h"

#include <cstdlib>

#include "core/utf8.h"

namespace qv::core {

std::optional<std::string> env_raw(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_var(const char* name) {
  auto value = env_raw(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace qv::core
