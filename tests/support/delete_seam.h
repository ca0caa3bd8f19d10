// The seam of a delete (SessionManager::test_hooks.record_deleting): once
// armed for a session, its delete waits there, the session ended and its
// record not yet removed, until the test lets go of the gate.
//
//   auto seam = std::make_shared<DeleteSeam>();
//   manager.test_hooks.record_deleting = [seam](std::string id) { return pass_delete(seam, std::move(id)); };
//   hold seam->gate, then set seam->armed = id under seam->mutex; release the gate to let it go
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "async/asio.h"
#include "async/mutex.h"

namespace qv::test_support {

struct DeleteSeam {
  std::mutex mutex;
  std::string armed;
  async::AsyncMutex gate;
};

inline async::Task<void> pass_delete(std::shared_ptr<DeleteSeam> seam, std::string id) {
  bool hold = false;
  {
    std::lock_guard lock(seam->mutex);
    hold = !seam->armed.empty() && seam->armed == id;
    if (hold) seam->armed.clear();
  }
  if (hold) co_await seam->gate.lock();
}

}  // namespace qv::test_support
