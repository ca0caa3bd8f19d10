#include "proc/child.h"

#include <sys/wait.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>

#include "async/blocking.h"
#include "proc/spawn.h"

namespace qv::proc {
namespace {

enum class Liveness { running, ended, gone };

// Whether pid has ended, without reaping it: an ended child stays a zombie,
// so its id is not given out again meanwhile. `gone`: it is no child of ours
// any more (reaped elsewhere), and its id may name anything; `error` then
// holds why the question failed.
Liveness liveness(pid_t pid, int* error = nullptr) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    if (error) *error = errno;
    return Liveness::gone;
  }
  return info.si_pid == pid ? Liveness::ended : Liveness::running;
}

}  // namespace

std::expected<Child, Error> Child::spawn(asio::any_io_executor ex, const Command& cmd) {
  auto spawned = spawn_process(cmd);
  if (!spawned) return std::unexpected(spawned.error());
  return adopt(std::move(ex), *spawned);
}

// (Results are named before they are returned: g++ 12 mis-destroys a
// converted temporary in a co_return.)
async::Task<std::expected<Child, Error>> Child::start(Command cmd) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::expected<Forked, Error> forked = fork_process(cmd);
  if (!forked) {
    std::expected<Child, Error> failed = std::unexpected(std::move(forked.error()));
    co_return failed;
  }
  // Owned from now on: should this task go first, so does the child.
  Child child = adopt(ex, forked->spawned);
  asio::posix::stream_descriptor report(ex, forked->report.release());
  co_await report.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
  forked->report.reset(report.release());
  if (std::optional<Error> failed = exec_failure(*forked, cmd)) {
    std::expected<Child, Error> refused = std::unexpected(std::move(*failed));
    co_return refused;
  }
  std::expected<Child, Error> started(std::move(child));
  co_return started;
}

Child Child::adopt(asio::any_io_executor ex, Spawned& spawned) {
  Child child(ex, spawned.pid);
  if (spawned.in) child.in_.emplace(ex, std::move(spawned.in));
  if (spawned.out) child.out_.emplace(ex, std::move(spawned.out));
  if (spawned.err) child.err_.emplace(ex, std::move(spawned.err));
  return child;
}

Child::Child(asio::any_io_executor ex, pid_t pid) : ex_(std::move(ex)), pid_(pid) {
  // The child cannot be reaped by anyone else before this, so the pidfd names it.
  if (UniqueFd fd = open_pidfd(pid)) exit_watch_.emplace(ex_, fd.release());
}

Child::Child(Child&& o) noexcept
    : ex_(std::move(o.ex_)),
      pid_(std::exchange(o.pid_, -1)),
      exit_(std::move(o.exit_)),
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
    exit_ = std::move(o.exit_);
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
  std::lock_guard lock(exit_->mutex);
  if (!exit_->reaped && liveness(pid_) != Liveness::gone) {
    // Not reaped: the id still names this child and its group. Kill both (the
    // leader too, in case it left the group), then reap.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      // The kill takes effect asynchronously; the blocking pool waits for it.
      async::post_blocking(asio::query(ex_, asio::execution::context), [pid = pid_] { wait_blocking(pid); });
    }
  }
  exit_->reaped = true;
  pid_ = -1;
}

std::optional<ExitStatus> Child::try_wait() {
  if (pid_ <= 0) return std::nullopt;
  std::lock_guard lock(exit_->mutex);
  if (exit_->reaped) return exit_->status;
  int error = 0;
  const Liveness now = liveness(pid_, &error);
  if (now == Liveness::running) return std::nullopt;
  if (now == Liveness::gone) {
    exit_->reaped = true;
    exit_->lost = std::error_code(error, std::generic_category());
    return exit_->status;
  }
  // What the child started in its group goes with it, while the group's id
  // is still its own.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);  // it has ended: this does not wait
  } while (r < 0 && errno == EINTR);
  if (r == pid_) exit_->status = ExitStatus::from_wait_status(status);
  exit_->reaped = true;
  return exit_->status;
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::poll_exit() {
  std::optional<ExitStatus> status = try_wait();
  if (pid_ <= 0) return status;
  std::lock_guard lock(exit_->mutex);
  if (exit_->lost) return std::unexpected(exit_->lost);
  return status;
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
  std::lock_guard lock(exit_->mutex);
  if (exit_->reaped) return false;
  if (::kill(-pid_, sig) == 0) return true;
  // The group may be gone while the leader has not been reaped (it changed group).
  return ::kill(pid_, sig) == 0;
}

}  // namespace qv::proc
