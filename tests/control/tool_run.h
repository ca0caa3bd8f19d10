// The built tool as a child process whose standard output the test reads
// while it runs (to scan the QR code it draws), with standard input from
// /dev/null and standard error collected.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proc/command.h"

namespace qv::control::testing {

// The built tool run with `args` for a user whose home is `home`.
inline proc::Command tool_command(const std::filesystem::path& home, std::vector<std::string> args) {
  proc::Command cmd;
  cmd.argv = {QV_QUILLVANE_BIN};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = proc::Environment::current();
  cmd.env->set("HOME", home.string());
  cmd.env->unset("USERPROFILE");
  return cmd;
}

class ToolRun {
 public:
  // `env` entries "NAME=value" replace this process's variables of that name.
  ToolRun(std::vector<std::string> argv, const std::vector<std::string>& env) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> environment = env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const std::string& mine : env) replaced |= mine.starts_with(name + "=");
      if (!replaced && name != "USERPROFILE") environment.push_back(entry);
    }
    std::vector<char*> args, envp;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~ToolRun() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  ToolRun(const ToolRun&) = delete;
  ToolRun& operator=(const ToolRun&) = delete;

  // Reads standard output until it holds `needle`; false when the tool ended
  // or the bound passed first.
  bool read_until(const std::string& needle, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (out_text.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline || !pump(100)) return false;
    }
    return true;
  }

  // Waits for the exit (reading the rest of both streams): the exit code, or
  // -1 after a signal.
  int wait() {
    while (pump(100)) {
    }
    char chunk[4096];
    while (err_ >= 0) {
      const ssize_t n = ::read(err_, chunk, sizeof chunk);
      if (n > 0) err_text.append(chunk, static_cast<std::size_t>(n));
      else ::close(std::exchange(err_, -1));
    }
    if (!status_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return *status_;
  }

  pid_t pid() const { return pid_; }

  std::string out_text;
  std::string err_text;

 private:
  // One poll of both streams; false once standard output has ended.
  bool pump(int timeout_ms) {
    if (out_ < 0) return false;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, err_ >= 0 ? 2 : 1, timeout_ms) <= 0) return true;
    char chunk[4096];
    if (err_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
      const ssize_t n = ::read(err_, chunk, sizeof chunk);
      if (n > 0) err_text.append(chunk, static_cast<std::size_t>(n));
      else ::close(std::exchange(err_, -1));
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n > 0) {
        out_text.append(chunk, static_cast<std::size_t>(n));
      } else {
        ::close(std::exchange(out_, -1));
        return false;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<int> status_;
};

}  // namespace qv::control::testing
