// Operating-system errors in the words every failure text uses.
#pragma once

#include <string>
#include <system_error>

namespace qv::core {

// "No such file or directory (os error 2)": the system's message and its number.
std::string system_error_text(const std::error_code& code);
std::string system_error_text(int err);

}  // namespace qv::core
