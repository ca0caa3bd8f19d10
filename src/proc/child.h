#pragma once

// An owned, running child process.
//
//   auto child = Child::spawn(ex, cmd);            // std::expected<Child, Error>
//   auto child = co_await Child::start(cmd);       // the same, without waiting for the exec
//   co_await child->stdin_pipe()->write("...");
//   while (auto line = co_await child->stdout_pipe()->read_line()) ...
//   ExitStatus st = co_await child->wait();
//
// The child leads its own process group. Destroying the Child kills that whole
// group with SIGKILL and reaps the child, so it leaves neither zombies nor orphans
// behind; when the child is not gone the moment after the kill, the reap is left
// to the blocking pool, so no runtime thread ever waits for it.
//
// The group's id is the child's process id, which the system may hand out again
// once the child is reaped. So the group is only ever signalled while the child
// is unreaped: a wait that finds the child ended first kills what is left of its
// group, then reaps it; after the reap nothing is signalled any more.
// The pipes may be taken out and handed to other tasks; the Child keeps the
// process. One task owns the Child; kill_group() may be called from anywhere.

#include <sys/types.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "async/asio.h"
#include "proc/command.h"
#include "proc/error.h"
#include "proc/exit_status.h"
#include "proc/pipe.h"
#include "proc/spawn.h"

namespace qv::proc {

class Child {
 public:
  // Starts cmd. Failures, including a failed exec in the child, come back here:
  // Error::Kind::not_found when the program does not exist.
  static std::expected<Child, Error> spawn(asio::any_io_executor ex, const Command& cmd);
  // As spawn, on the caller's executor, the child's exec awaited rather than
  // waited for: no thread waits for a child that is slow to start (a busy
  // machine, other children starting at once).
  static async::Task<std::expected<Child, Error>> start(Command cmd);

  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // The piped streams; null when not piped or already taken.
  PipeWriter* stdin_pipe() { return in_ ? &*in_ : nullptr; }
  PipeReader* stdout_pipe() { return out_ ? &*out_ : nullptr; }
  PipeReader* stderr_pipe() { return err_ ? &*err_ : nullptr; }
  std::optional<PipeWriter> take_stdin() { return std::exchange(in_, std::nullopt); }
  std::optional<PipeReader> take_stdout() { return std::exchange(out_, std::nullopt); }
  std::optional<PipeReader> take_stderr() { return std::exchange(err_, std::nullopt); }
  // Closes stdin so the child reads end of file.
  void close_stdin() { in_.reset(); }

  // Waits for the child to end, kills the rest of its group and reaps it; later
  // calls return the same status. Cancellation throws operation_aborted and
  // leaves the child running.
  asio::awaitable<ExitStatus> wait();
  // The status if the child has ended (ending its group and reaping it, as
  // wait() does), without waiting. A child whose exit can no longer be
  // collected (reaped elsewhere) reads as ended with code -1.
  std::optional<ExitStatus> try_wait();
  // As try_wait(), but a child whose exit can no longer be collected is the
  // system's error (ECHILD when it was reaped elsewhere), again at every
  // later call: its status is unknown, not -1. Nothing is signalled after it.
  std::expected<std::optional<ExitStatus>, std::error_code> poll_exit();

  // Sends sig to the child's process group (the child and what it started).
  // False when the group no longer exists or the child has been reaped.
  bool kill_group(int sig);

 private:
  // What is known of the child's end; guarded so that no signal can follow
  // the reap, whichever thread sends it.
  struct Exit {
    std::mutex mutex;
    bool reaped = false;
    ExitStatus status;
    std::error_code lost;  // why the status could not be collected
  };

  Child(asio::any_io_executor ex, pid_t pid);
  // Takes the process and its pipes over.
  static Child adopt(asio::any_io_executor ex, Spawned& spawned);
  void destroy();

  asio::any_io_executor ex_;
  pid_t pid_ = -1;
  std::unique_ptr<Exit> exit_ = std::make_unique<Exit>();
  std::optional<asio::posix::stream_descriptor> exit_watch_;  // the pidfd, when available
  std::optional<PipeWriter> in_;
  std::optional<PipeReader> out_;
  std::optional<PipeReader> err_;
};

}  // namespace qv::proc
