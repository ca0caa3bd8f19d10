#include "proc/spawn.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "proc/signals.h"

extern char** environ;

namespace qv::proc {
namespace {

// What the child reports through the error pipe when it cannot exec.
enum Stage : int { kSetup = 1, kChdir = 2, kExec = 3 };
struct ChildFailure {
  int stage;
  int err;
};

std::string errno_text(int e) { return std::strerror(e); }

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

// Marks every descriptor from 3 up close-on-exec, so only the standard streams
// reach the program (the error pipe closes itself at exec).
void cloexec_from_3() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void child_fail(int report_fd, int stage) {
  ChildFailure f{stage, errno};
  ssize_t ignored = ::write(report_fd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void child_main(int report_fd, int (&stdio)[3], int terminal, const char* cwd, const char* path,
                             char* const* argv, char* const* envp) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Dispositions set to ignore survive exec; give the program the defaults.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  }
  if (terminal >= 0) {
    if (::setsid() < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) child_fail(report_fd, kSetup);
  } else if (::setpgid(0, 0) != 0) {
    child_fail(report_fd, kSetup);
  }
  // Lift sources out of 0..2 first so one dup2 cannot clobber another's source.
  for (int& fd : stdio) {
    if (fd >= 0 && fd < 3) {
      fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) child_fail(report_fd, kSetup);
    }
  }
  for (int target = 0; target < 3; ++target) {
    if (stdio[target] >= 0 && ::dup2(stdio[target], target) < 0) child_fail(report_fd, kSetup);
  }
  if (cwd && ::chdir(cwd) != 0) child_fail(report_fd, kChdir);
  cloexec_from_3();
  ::execve(path, argv, envp);
  child_fail(report_fd, kExec);
}

}  // namespace

std::optional<std::string> find_program(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  const char* env_path = std::getenv("PATH");
  std::string_view search = env_path ? env_path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = search.find(':');
    // Built by appending: g++ 12 at -O3 warns wrongly of a bound overflow in
    // assigning or prepending a literal here.
    std::string candidate(search.substr(0, colon));
    if (candidate.empty()) candidate.push_back('.');
    candidate += '/';
    candidate += program;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return UniqueFd(fd);
  }
#endif
  return UniqueFd();
}

ExitStatus wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ExitStatus{};
  }
  return ExitStatus::from_wait_status(status);
}

std::expected<Forked, Error> fork_process(const Command& cmd) {
  ignore_sigpipe();
  if (cmd.argv.empty() || cmd.argv.front().empty()) {
    return std::unexpected(Error(Error::Kind::spawn_failed, "empty command"));
  }
  const std::string& program = cmd.argv.front();
  auto path = find_program(program);
  if (!path) {
    return std::unexpected(Error(Error::Kind::not_found, "program not found: " + program, ENOENT));
  }

  // Everything the child needs is built before fork: it may not allocate after.
  std::vector<char*> argv;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  char* const* env_ptr = environ;
  if (cmd.env) {
    env_entries = cmd.env->entries();
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    env_ptr = envp.data();
  }

  auto start_error = [&](int e) {
    return std::unexpected(Error(Error::Kind::spawn_failed, "failed to start " + program + ": " + errno_text(e), e));
  };

  Forked forked;
  forked.path = *path;
  Spawned& result = forked.spawned;
  UniqueFd child_ends[3];
  UniqueFd dev_null;
  const Stdio modes[3] = {cmd.in, cmd.out, cmd.err};
  UniqueFd* parent_ends[3] = {&result.in, &result.out, &result.err};
  for (int i = 0; i < 3 && cmd.terminal < 0; ++i) {
    if (modes[i] == Stdio::pipe) {
      bool ok = i == 0 ? make_pipe(child_ends[i], *parent_ends[i]) : make_pipe(*parent_ends[i], child_ends[i]);
      if (!ok) return start_error(errno);
    } else if (modes[i] == Stdio::null && !dev_null) {
      dev_null.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!dev_null) return start_error(errno);
    }
  }
  int stdio[3];
  for (int i = 0; i < 3; ++i) {
    stdio[i] = cmd.terminal >= 0           ? cmd.terminal
               : modes[i] == Stdio::pipe ? child_ends[i].get()
               : modes[i] == Stdio::null ? dev_null.get()
                                         : -1;
  }
  UniqueFd report_read, report_write;
  if (!make_pipe(report_read, report_write)) return start_error(errno);

  pid_t pid = ::fork();
  if (pid < 0) return start_error(errno);
  if (pid == 0) {
    child_main(report_write.get(), stdio, cmd.terminal, cmd.cwd.empty() ? nullptr : cmd.cwd.c_str(), path->c_str(),
               argv.data(), env_ptr);
  }

  report_write.reset();
  for (auto& fd : child_ends) fd.reset();
  dev_null.reset();
  result.pid = pid;
  forked.report = std::move(report_read);
  return forked;
}

std::optional<Error> exec_failure(const Forked& forked, const Command& cmd) {
  // The pipe closes at a successful exec; otherwise it carries the failure.
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(forked.report.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof failure)) return std::nullopt;
  const std::string& program = cmd.argv.front();
  switch (failure.stage) {
    case kChdir:
      return Error(Error::Kind::bad_directory, "cannot enter working folder " + cmd.cwd + ": " + errno_text(failure.err),
                   failure.err);
    case kExec:
      if (failure.err == ENOENT) return Error(Error::Kind::not_found, "program not found: " + program, ENOENT);
      if (failure.err == EACCES) {
        return Error(Error::Kind::permission_denied, "permission denied: " + forked.path, failure.err);
      }
      break;
    default: break;
  }
  return Error(Error::Kind::spawn_failed, "failed to start " + program + ": " + errno_text(failure.err), failure.err);
}

std::expected<Spawned, Error> spawn_process(const Command& cmd) {
  auto forked = fork_process(cmd);
  if (!forked) return std::unexpected(std::move(forked.error()));
  if (std::optional<Error> failed = exec_failure(*forked, cmd)) {
    wait_blocking(forked->spawned.pid);
    return std::unexpected(std::move(*failed));
  }
  return std::move(forked->spawned);
}

}  // namespace qv::proc
