// The built `quillvane` program as a child process with a temporary HOME:
// its standard streams in files of a work folder, its environment this
// process's without any QUILLVANE_ variable, HOME or USERPROFILE.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

extern char** environ;

namespace qv::cli::testing {

// Generous bounds only; nothing here measures speed.
constexpr auto kStartBound = std::chrono::seconds(60);
constexpr auto kExitBound = std::chrono::seconds(30);

class Child {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        const std::filesystem::path& work, std::optional<std::string> stdin_text = std::nullopt)
      : out_(work / "stdout"), err_(work / "stderr") {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (name.starts_with("QUILLVANE_") || name == "USERPROFILE" || name == "HOME" ||
          env.contains(name)) {
        continue;
      }
      env_text.push_back(std::move(entry));
    }
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text{QV_QUILLVANE_BIN};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::filesystem::path in = work / "stdin";
    TempDir::write_file(in, stdin_text.value_or(""));
    // Emptied here, not in the child, so that nothing from an earlier run is
    // mistaken for this one's output.
    TempDir::write_file(out_, "");
    TempDir::write_file(err_, "");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int in_fd = ::open(in.c_str(), O_RDONLY);
      const int out_fd = ::open(out_.c_str(), O_WRONLY);
      const int err_fd = ::open(err_.c_str(), O_WRONLY);
      ::dup2(in_fd, 0);
      ::dup2(out_fd, 1);
      ::dup2(err_fd, 2);
      if (::chdir(work.c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }

  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  std::string out() const { return read_all(out_); }
  std::string err() const { return read_all(err_); }

  // The exit status, or nullopt when the bound passed first (or it died of a signal: -signal).
  std::optional<int> wait(std::chrono::seconds bound = kExitBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!status_) {
      int raw = 0;
      pid_t done = ::waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }

  bool wait_for_stderr(const std::string& needle) {
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (err().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (int raw = 0; !status_ && ::waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
      }
      if (status_) return err().find(needle) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

}  // namespace qv::cli::testing
