// A request to stop a download, made from another thread (a signal
// listener's, say) and seen by the download's wait at once.
#pragma once

#include <atomic>

#include "core/fd.h"

namespace qv::download {

class Cancel {
 public:
  Cancel();
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;

  // Safe from any thread, any number of times.
  void request();
  bool requested() const { return requested_.load(); }
  // Becomes readable once requested; for poll().
  int fd() const { return fd_.get(); }

 private:
  std::atomic<bool> requested_{false};
  core::UniqueFd fd_;
};

}  // namespace qv::download
