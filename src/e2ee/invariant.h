// A check that cannot fail unless the program itself is broken: the message
// goes to standard error and the process stops.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace qv::e2ee {

[[noreturn]] inline void broken_invariant(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace qv::e2ee
