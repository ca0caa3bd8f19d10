// The built `quillvane run` as a child process with its own HOME, its
// standard error collected line by line for the test to wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "proc/child.h"

namespace qv::relay::testing {

class DaemonProcess {
 public:
  // `env` is added to a copy of this process's environment from which every
  // QUILLVANE_ variable, HOME and USERPROFILE were taken out.
  DaemonProcess(const std::vector<std::string>& args, const std::filesystem::path& home,
                const std::map<std::string, std::string>& env = {});
  ~DaemonProcess();

  pid_t pid() const { return pid_; }
  // Waits until a line of standard error contains `needle` (the number of
  // such lines reaches `count`); false when the bound passes or the process ends first.
  bool wait_for_line(const std::string& needle, std::size_t count = 1,
                     std::chrono::seconds bound = std::chrono::seconds(90));
  std::size_t count_lines(const std::string& needle) const;
  std::string log() const;
  void signal(int sig);
  // The exit status once it ended; none when the bound passed first.
  std::optional<proc::ExitStatus> wait_exit(std::chrono::seconds bound = std::chrono::seconds(60));

 private:
  std::size_t count_lines_locked(const std::string& needle) const;

  async::Runtime runtime_;
  std::optional<proc::Child> child_;
  pid_t pid_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool stderr_ended_ = false;
};

}  // namespace qv::relay::testing
