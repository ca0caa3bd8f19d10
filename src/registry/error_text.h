// The registry's failure texts built from operating-system and child-process errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error_text.h"
#include "proc/error.h"
#include "proc/exit_status.h"

namespace qv::registry {

using core::system_error_text;

// Why a child could not be started, as system_error_text of its errno.
std::string spawn_error_text(const proc::Error& error);

// "{lead} with status {code}" for an exit code (read as a signed 32-bit
// number), "{lead}: killed by signal {n}" when a signal ended the child.
std::string status_failure(std::string_view lead, const proc::ExitStatus& status);

// "invalid utf-8 sequence of {} bytes from index {}" or "incomplete utf-8
// byte sequence from index {}" for the first fault; none for valid text.
std::optional<std::string> utf8_error_text(std::string_view bytes);

}  // namespace qv::registry
