// The link between a claimed preview entry and the task starting it: when
// the entry goes (disabled, another port, the folder stopped, a newer claim,
// the daemon stopping), its start task is cancelled and the tunnel client it
// may have started is killed at once.
#pragma once

#include <memory>
#include <utility>

#include "async/notifier.h"

namespace qv::live_preview {

class StartCancel {
 public:
  StartCancel() = default;
  explicit StartCancel(std::shared_ptr<async::Notifier> signal) : signal_(std::move(signal)) {}
  StartCancel(StartCancel&&) noexcept = default;
  StartCancel& operator=(StartCancel&& other) noexcept {
    if (this != &other) {
      cancel();
      signal_ = std::move(other.signal_);
    }
    return *this;
  }
  StartCancel(const StartCancel&) = delete;
  StartCancel& operator=(const StartCancel&) = delete;
  ~StartCancel() { cancel(); }

  // Tells the task to give up; a task not yet waiting finds the signal later.
  void cancel() {
    if (auto signal = std::move(signal_)) signal->notify_one();
  }
  // The task has settled the entry; nothing is left to cancel.
  void release() { signal_.reset(); }

 private:
  std::shared_ptr<async::Notifier> signal_;
};

}  // namespace qv::live_preview
