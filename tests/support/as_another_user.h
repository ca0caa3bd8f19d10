// Makes permission checks bind the calling thread for a scope, even when the
// tests run as root (as in CI): root then acts on files as the unprivileged
// user "nobody". The file-system user belongs to the calling thread alone, so
// no other thread of the test runs as it.
#pragma once

#include <sys/fsuid.h>
#include <unistd.h>

namespace qv::test_support {

class AsAnotherUser {
 public:
  AsAnotherUser() {
    if (::geteuid() != 0) return;
    previous_ = static_cast<uid_t>(::setfsuid(kNobody));
    changed_ = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == kNobody;
  }
  ~AsAnotherUser() {
    if (changed_) ::setfsuid(previous_);
  }
  AsAnotherUser(const AsAnotherUser&) = delete;
  AsAnotherUser& operator=(const AsAnotherUser&) = delete;

  // Whether permissions now bind: not root, or root acting as another user.
  bool binding() const { return ::geteuid() != 0 || changed_; }

 private:
  static constexpr uid_t kNobody = 65534;
  uid_t previous_ = 0;
  bool changed_ = false;
};

}  // namespace qv::test_support
