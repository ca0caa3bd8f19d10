#include "relay/daemon_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "async/sleep.h"

namespace qv::relay::testing {
namespace {

// Kills the process group of each child of `parent` that leads one of its
// own, once `parent` (sent SIGSTOP) has stopped, or ended, and forks no more.
void kill_child_groups(pid_t parent) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(parent), &info, WSTOPPED | WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child = 0; children >> child;) {
      const pid_t group = ::getpgid(child);
      if (group > 0 && group != parent && group != ::getpgrp()) ::kill(-group, SIGKILL);
    }
  }
}

}  // namespace

DaemonProcess::DaemonProcess(const std::vector<std::string>& args, const std::filesystem::path& home,
                             const std::map<std::string, std::string>& env) {
  const proc::Environment inherited = proc::Environment::current();
  proc::Environment environment = inherited;
  for (const auto& [name, value] : inherited.vars()) {
    if (name.starts_with("QUILLVANE_") || name == "HOME" || name == "USERPROFILE") environment.unset(name);
  }
  environment.set("HOME", home.string());
  for (const auto& [name, value] : env) environment.set(name, value);
  proc::Command command;
  command.argv = {QV_QUILLVANE_BIN, "run"};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = std::move(environment);
  command.in = proc::Stdio::null;
  command.out = proc::Stdio::null;
  command.err = proc::Stdio::pipe;
  auto child = proc::Child::spawn(runtime_.executor(), command);
  if (!child) throw std::runtime_error("could not start quillvane");
  pid_ = child->pid();
  auto reader = child->take_stderr();
  child_ = std::move(*child);
  runtime_.spawn([](DaemonProcess& self, proc::PipeReader err) -> async::Task<void> {
    while (auto line = co_await err.read_line()) {
      std::lock_guard lock(self.mutex_);
      self.lines_.push_back(std::move(*line));
      self.changed_.notify_all();
    }
    std::lock_guard lock(self.mutex_);
    self.stderr_ended_ = true;
    self.changed_.notify_all();
  }(*this, std::move(*reader)));
}

DaemonProcess::~DaemonProcess() {
  // Left running (a test that failed): the daemon's group is killed, and with
  // it the groups its agents lead. Stopped first, the daemon starts no more
  // children and reaps none, so each child and its group stay as found.
  if (child_ && child_->kill_group(SIGSTOP)) kill_child_groups(pid_);
  // Wait for the reader to see the end.
  if (child_) child_->kill_group(SIGKILL);
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(30), [&] { return stderr_ended_; });
}

bool DaemonProcess::wait_for_line(const std::string& needle, std::size_t count, std::chrono::seconds bound) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, bound, [&] { return count_lines_locked(needle) >= count || stderr_ended_; });
  return count_lines_locked(needle) >= count;
}

std::size_t DaemonProcess::count_lines_locked(const std::string& needle) const {
  std::size_t seen = 0;
  for (const auto& line : lines_) seen += line.find(needle) != std::string::npos;
  return seen;
}

std::size_t DaemonProcess::count_lines(const std::string& needle) const {
  std::lock_guard lock(mutex_);
  return count_lines_locked(needle);
}

std::string DaemonProcess::log() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& line : lines_) out += line + "\n";
  return out;
}

void DaemonProcess::signal(int sig) { ::kill(pid_, sig); }

std::optional<proc::ExitStatus> DaemonProcess::wait_exit(std::chrono::seconds bound) {
  auto status = runtime_.block_on([](proc::Child& child, std::chrono::seconds bound)
                                      -> async::Task<std::optional<proc::ExitStatus>> {
    auto waited = co_await async::with_timeout(bound, child.wait());
    co_return waited;
  }(*child_, bound));
  return status;
}

}  // namespace qv::relay::testing
