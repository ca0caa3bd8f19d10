#include "proc/child.h"

#include <sys/wait.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>

#include "proc/spawn.h"

namespace qv::proc {

std::expected<Child, Error> Child::spawn(asio::any_io_executor ex, const Command& cmd) {
  auto spawned = spawn_process(cmd);
  if (!spawned) return std::unexpected(spawned.error());
  Child child(ex, spawned->pid);
  if (spawned->in) child.in_.emplace(ex, std::move(spawned->in));
  if (spawned->out) child.out_.emplace(ex, std::move(spawned->out));
  if (spawned->err) child.err_.emplace(ex, std::move(spawned->err));
  return child;
}

Child::Child(asio::any_io_executor ex, pid_t pid) : ex_(std::move(ex)), pid_(pid) {
  // The child cannot be reaped by anyone else before this, so the pidfd names it.
  if (UniqueFd fd = open_pidfd(pid)) exit_watch_.emplace(ex_, fd.release());
}

Child::Child(Child&& o) noexcept
    : ex_(std::move(o.ex_)),
      pid_(std::exchange(o.pid_, -1)),
      reaped_(o.reaped_.load()),
      status_(o.status_),
      exit_watch_(std::move(o.exit_watch_)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {
  o.exit_watch_.reset();
  o.in_.reset();
  o.out_.reset();
  o.err_.reset();
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    destroy();
    ex_ = std::move(o.ex_);
    pid_ = std::exchange(o.pid_, -1);
    reaped_ = o.reaped_.load();
    status_ = o.status_;
    exit_watch_ = std::move(o.exit_watch_);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    o.exit_watch_.reset();
    o.in_.reset();
    o.out_.reset();
    o.err_.reset();
  }
  return *this;
}

Child::~Child() { destroy(); }

void Child::destroy() {
  in_.reset();
  out_.reset();
  err_.reset();
  exit_watch_.reset();
  if (pid_ <= 0) return;
  // Kill first (the group, and the leader in case it left the group), then reap:
  // after SIGKILL the wait is short.
  ::kill(-pid_, SIGKILL);
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    wait_blocking(pid_);
    reaped_ = true;
  }
  pid_ = -1;
}

std::optional<ExitStatus> Child::try_wait() {
  if (reaped_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = ExitStatus::from_wait_status(status);
    reaped_ = true;
    return status_;
  }
  if (r < 0) {  // not our child any more (someone reaped it): nothing left to wait for
    reaped_ = true;
    return status_;
  }
  return std::nullopt;
}

asio::awaitable<ExitStatus> Child::wait() {
  while (true) {
    if (auto s = try_wait()) co_return *s;
    if (exit_watch_) {
      // A pidfd turns readable when the process ends.
      co_await exit_watch_->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    } else {
      asio::steady_timer t(ex_, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
}

bool Child::kill_group(int sig) {
  if (pid_ <= 0) return false;
  if (::kill(-pid_, sig) == 0) return true;
  // The group may be gone while the leader has not been reaped (it changed group).
  return !reaped_ && ::kill(pid_, sig) == 0;
}

}  // namespace qv::proc
