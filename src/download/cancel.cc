#include "download/cancel.h"

#include <sys/eventfd.h>

#include <cstdint>

namespace qv::download {

Cancel::Cancel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Cancel::request() {
  requested_.store(true);
  const std::uint64_t one = 1;
  // A counter already set is wake-up enough.
  [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

}  // namespace qv::download
