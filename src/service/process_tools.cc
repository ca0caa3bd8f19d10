#include "service/process_tools.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/time.h"

namespace qv::service {
namespace {

std::filesystem::path proc_dir(pid_t pid) { return std::filesystem::path("/proc") / std::to_string(pid); }

// The fields of /proc/PID/stat after the command name, which may itself hold
// spaces and parentheses: field 3 (state) is element 0.
std::optional<std::vector<std::string>> stat_fields(pid_t pid) {
  auto text = core::read_file(proc_dir(pid) / "stat");
  if (!text) return std::nullopt;
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  while (!rest.empty()) {
    auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    auto end = rest.find_first_of(" \n");
    fields.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return fields;
}

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::chrono::nanoseconds clock_now(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Every process's parent, from /proc.
std::multimap<pid_t, pid_t> children_by_parent() {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    auto pid = number<pid_t>(entry.path().filename().string());
    if (!pid) continue;
    auto fields = stat_fields(*pid);
    if (!fields || fields->size() < 2) continue;
    if (auto parent = number<pid_t>((*fields)[1])) children.emplace(*parent, *pid);
  }
  return children;
}

}  // namespace

bool is_process_alive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  auto fields = stat_fields(pid);
  if (!fields || fields->empty()) return true;  // it answered kill; /proc just could not say more
  return (*fields)[0] != "Z" && (*fields)[0] != "X";
}

bool kill_process_tree(pid_t pid) {
  if (pid <= 0) return false;
  auto children = children_by_parent();
  std::vector<pid_t> tree{pid};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [begin, end] = children.equal_range(tree[i]);
    for (auto it = begin; it != end; ++it) tree.push_back(it->second);
  }
  bool killed = ::kill(pid, SIGKILL) == 0;
  for (std::size_t i = 1; i < tree.size(); ++i) ::kill(tree[i], SIGKILL);
  return killed;
}

std::optional<std::chrono::system_clock::time_point> process_start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto fields = stat_fields(pid);
  // starttime is field 22: clock ticks after boot.
  if (!fields || fields->size() < 20) return std::nullopt;
  auto ticks = number<unsigned long long>((*fields)[19]);
  long hz = ::sysconf(_SC_CLK_TCK);
  if (!ticks || hz <= 0) return std::nullopt;
  auto since_boot = std::chrono::nanoseconds(static_cast<long long>(*ticks) * (1'000'000'000LL / hz));
  auto age = clock_now(CLOCK_BOOTTIME) - since_boot;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(clock_now(CLOCK_REALTIME) - age));
}

bool is_recorded_daemon(pid_t pid, std::string_view created_at) {
  if (pid <= 0) return false;
  struct stat st{};
  if (::stat(proc_dir(pid).c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  auto cmdline = core::read_file(proc_dir(pid) / "cmdline");
  if (!cmdline) return false;
  auto first_end = cmdline->find('\0');
  if (first_end == std::string::npos) return false;
  std::string_view rest = std::string_view(*cmdline).substr(first_end + 1);
  if (rest.substr(0, rest.find('\0')) != "run") return false;
  auto published = core::parse_rfc3339(created_at);
  auto started = process_start_time(pid);
  if (!published || !started) return false;
  return *started <= *published + std::chrono::seconds(1);
}

}  // namespace qv::service
