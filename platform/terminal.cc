#include "platform/terminal.h"

#include <unistd.h>

namespace qv::platform {

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace qv::platform
