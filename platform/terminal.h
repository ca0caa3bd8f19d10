// Whether the standard streams are interactive terminals.
#pragma once

namespace qv::platform {

// A stream that cannot be queried counts as no terminal.
bool stdin_is_terminal();
bool stdout_is_terminal();

}  // namespace qv::platform
