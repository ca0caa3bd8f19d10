#include "platform/process_session.h"

#include <dirent.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <set>
#include <string>

#include "core/files.h"

namespace qv::platform {
namespace {

struct StatFields {
  char state = '?';
  pid_t session = 0;
};

// "pid (comm) state ppid pgrp session ...": comm may hold spaces and ")".
std::optional<StatFields> read_stat(const std::string& pid_dir) {
  // A process may end while it is read: that is a failed read, not an error.
  auto text = core::read_file("/proc/" + pid_dir + "/stat");
  if (!text) return std::nullopt;
  const std::string& line = *text;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  StatFields f;
  long ppid = 0;
  long pgrp = 0;
  long session = 0;
  if (std::sscanf(line.c_str() + close + 2, "%c %ld %ld %ld", &f.state, &ppid, &pgrp, &session) != 4) {
    return std::nullopt;
  }
  f.session = static_cast<pid_t>(session);
  return f;
}

}  // namespace

std::vector<pid_t> session_processes(pid_t sid) {
  std::vector<pid_t> out;
  if (sid <= 0) return out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = read_stat(name);
    if (!stat || stat->session != sid || stat->state == 'Z' || stat->state == 'X') continue;
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  ::closedir(dir);
  return out;
}

int kill_session(pid_t sid) {
  if (sid <= 0) return 0;
  std::set<pid_t> signalled;
  // A process forked between a scan and the kill shows up in the next scan.
  while (true) {
    bool found_new = false;
    for (pid_t pid : session_processes(sid)) {
      if (!signalled.insert(pid).second) continue;
      found_new = true;
      ::kill(pid, SIGKILL);
    }
    if (!found_new) break;
  }
  return static_cast<int>(signalled.size());
}

std::optional<ChildExit> peek_child_exit(pid_t pid) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return ChildExit{};  // not (or no longer) a child of ours
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return ChildExit{info.si_status};
  return ChildExit{128 + info.si_status};
}

void reap_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace qv::platform
