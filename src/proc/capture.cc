#include "proc/capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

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

}  // namespace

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
        return std::unexpected(Error(Error::Kind::timed_out,
                                     "timed out after " + std::to_string(timeout->count()) + " ms: " + describe(cmd)));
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
