// How a child process's failure to start, or its end, reads in failure texts.
#pragma once

#include <string>

#include "proc/error.h"
#include "proc/exit_status.h"

namespace qv::tunnel {

// "exit code: 1", or "signal: 9" for a process ended by a signal. A code
// with bit 31 set is written "exit code: 0x" and lower-case hexadecimal.
std::string exit_status_text(const proc::ExitStatus& status);

// The bare code in signed decimal ("7"), or "signal: 9".
std::string exit_code_text(const proc::ExitStatus& status);

// The system's text for a failed start ("No such file or directory"), else
// the error's own message.
std::string start_error_text(const proc::Error& error);

}  // namespace qv::tunnel
