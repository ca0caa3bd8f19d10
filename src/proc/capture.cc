#include "proc/capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "async/sleep.h"
#include "proc/child.h"
#include "proc/spawn.h"

namespace qv::proc {
namespace {

using Clock = std::chrono::steady_clock;

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Reads what is available now; closes fd at end of stream.
void drain(UniqueFd& fd, std::string& into) {
  char buf[65536];
  while (fd) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return;
    } else {
      fd.reset();
    }
  }
}

std::string describe(const Command& cmd) {
  std::string text;
  for (const auto& a : cmd.argv) {
    if (!text.empty()) text += ' ';
    text += a;
  }
  return text;
}

Error timed_out(std::chrono::milliseconds timeout, const Command& cmd) {
  return Error(Error::Kind::timed_out, "timed out after " + std::to_string(timeout.count()) + " ms: " + describe(cmd));
}

async::Task<std::string> read_to_end(PipeReader out) {
  auto reading = out.read_all();
  co_return co_await std::move(reading);
}

// Writes all of bytes, then closes the stream so the child reads its end. A
// child that stops reading is no failure.
async::Task<void> feed(std::optional<PipeWriter> in, std::string bytes) {
  if (!in) co_return;
  auto writing = in->write(bytes);
  auto written = co_await std::move(writing);
  (void)written;
  in->close();
}

// The child's output read to its end while its input is written, then its exit.
async::Task<CaptureResult> run_to_end(Child& child, std::string input) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<PipeReader> out = child.take_stdout();
  async::Task<std::string> reading = read_to_end(std::move(*out));
  CaptureResult result;
  if (input.empty()) {
    result.out = co_await std::move(reading);
  } else {
    async::Task<void> feeding = feed(child.take_stdin(), std::move(input));
    async::Task<std::string> both = std::move(reading) && std::move(feeding);
    result.out = co_await std::move(both);
  }
  auto waiting = child.wait();
  result.status = co_await std::move(waiting);
  co_return result;
}

// capture_output on a strand of its own: the reads, the write and the
// deadline race one another. (Results are named before they are returned:
// g++ 12 mis-destroys a converted temporary in a co_return.)
async::Task<std::expected<CaptureResult, Error>> capture_on_strand(Command cmd, std::string input,
                                                                   std::optional<std::chrono::milliseconds> timeout) {
  cmd.in = input.empty() ? Stdio::null : Stdio::pipe;
  cmd.out = Stdio::pipe;
  cmd.err = Stdio::null;
  cmd.terminal = -1;
  auto starting = Child::start(cmd);
  std::expected<Child, Error> child = co_await std::move(starting);
  std::expected<CaptureResult, Error> result;
  if (!child) {
    result = std::unexpected(std::move(child.error()));
    co_return result;
  }
  async::Task<CaptureResult> running = run_to_end(*child, std::move(input));
  if (!timeout) {
    result = co_await std::move(running);
    co_return result;
  }
  auto bounded = async::with_timeout(*timeout, std::move(running));
  std::optional<CaptureResult> done = co_await std::move(bounded);
  if (done) {
    result = std::move(*done);
    co_return result;
  }
  child->kill_group(SIGKILL);
  auto ending = child->wait();
  co_await std::move(ending);
  result = std::unexpected(timed_out(*timeout, cmd));
  co_return result;
}

}  // namespace

async::Task<std::expected<CaptureResult, Error>> capture_output(Command cmd, std::string stdin_bytes,
                                                                std::optional<std::chrono::milliseconds> timeout) {
  const asio::any_io_executor outer = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(outer);
  auto on_strand = capture_on_strand(std::move(cmd), std::move(stdin_bytes), timeout);
  std::expected<CaptureResult, Error> result = co_await asio::co_spawn(strand, std::move(on_strand), asio::use_awaitable);
  co_return result;
}

std::expected<CaptureResult, Error> run_capture(Command cmd, std::string_view stdin_bytes,
                                                std::optional<std::chrono::milliseconds> timeout) {
  cmd.in = cmd.out = cmd.err = Stdio::pipe;
  const Clock::time_point deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  auto spawned = spawn_process(cmd);
  if (!spawned) return std::unexpected(spawned.error());
  pid_t pid = spawned->pid;
  UniqueFd in = std::move(spawned->in), out = std::move(spawned->out), err = std::move(spawned->err);
  UniqueFd pidfd = open_pidfd(pid);
  for (int fd : {in.get(), out.get(), err.get()}) set_nonblocking(fd);
  if (stdin_bytes.empty()) in.reset();

  CaptureResult result;
  bool exited = false;
  int wait_status = 0;
  auto check_exit = [&] {
    pid_t r;
    do {
      r = ::waitpid(pid, &wait_status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid || r < 0) exited = true;
  };

  while (!exited || out || err) {
    if (exited) {
      // The child is gone: take what it left in the pipes and stop.
      drain(out, result.out);
      drain(err, result.err);
      out.reset();
      err.reset();
      break;
    }
    pollfd fds[4];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_pid = -1;
    if (out) {
      i_out = n;
      fds[n++] = {out.get(), POLLIN, 0};
    }
    if (err) {
      i_err = n;
      fds[n++] = {err.get(), POLLIN, 0};
    }
    if (in) {
      i_in = n;
      fds[n++] = {in.get(), POLLOUT, 0};
    }
    if (pidfd) {
      i_pid = n;
      fds[n++] = {pidfd.get(), POLLIN, 0};
    }
    int wait_ms = pidfd ? -1 : 20;  // without a pidfd, look for the exit now and then
    if (timeout) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        wait_blocking(pid);
        return std::unexpected(timed_out(*timeout, cmd));
      }
      wait_ms = wait_ms < 0 ? static_cast<int>(std::min<long long>(left, 1 << 30))
                            : static_cast<int>(std::min<long long>(left, wait_ms));
    }
    int r = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (r < 0 && errno != EINTR) {
      int e = errno;
      ::kill(-pid, SIGKILL);
      wait_blocking(pid);
      return std::unexpected(Error(Error::Kind::io, std::string("poll: ") + std::strerror(e), e));
    }
    if (r > 0) {
      if (i_out >= 0 && fds[i_out].revents) drain(out, result.out);
      if (i_err >= 0 && fds[i_err].revents) drain(err, result.err);
      if (i_in >= 0 && fds[i_in].revents) {
        ssize_t w = ::write(in.get(), stdin_bytes.data(), stdin_bytes.size());
        if (w > 0) {
          stdin_bytes.remove_prefix(static_cast<std::size_t>(w));
          if (stdin_bytes.empty()) in.reset();
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          in.reset();  // the child does not read its input (EPIPE): not an error
        }
      }
    }
    if (!pidfd || (i_pid >= 0 && r > 0 && fds[i_pid].revents)) check_exit();
  }
  result.status = ExitStatus::from_wait_status(wait_status);
  return result;
}

}  // namespace qv::proc
