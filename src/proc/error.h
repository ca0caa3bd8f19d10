#pragma once

// Failures of child-process work, as values with their display text.

#include <string>
#include <utility>

namespace qv::proc {

class Error {
 public:
  enum class Kind {
    not_found,          // the program does not exist (ENOENT at exec)
    permission_denied,  // the program exists but cannot be executed
    bad_directory,      // the working folder cannot be entered
    spawn_failed,       // any other failure to start
    io,                 // reading or writing the child's pipes
    timed_out,          // a capture gave up waiting
  };

  Error(Kind kind, std::string message, int sys_errno = 0)
      : kind_(kind), errno_(sys_errno), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  bool is_not_found() const { return kind_ == Kind::not_found; }
  int sys_errno() const { return errno_; }
  const std::string& message() const { return message_; }

 private:
  Kind kind_;
  int errno_;
  std::string message_;
};

}  // namespace qv::proc
