#pragma once

namespace qv::proc {

// Ignores SIGPIPE for the whole process, so a write to a pipe whose reader is
// gone fails with EPIPE instead of ending the process. Idempotent; spawning a
// child calls it too. Children get the default disposition back.
void ignore_sigpipe();

}  // namespace qv::proc
