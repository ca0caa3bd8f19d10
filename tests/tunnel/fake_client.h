// The scripted stand-in tunnel client installed where the daemon keeps the
// real one, its release hash pinned to the stand-in's, and bounded waits for
// what it does.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/hex.h"
#include "core/sha256.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::tunnel::testing {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string sha256_hex(const std::string& bytes) {
  return core::to_hex(core::sha256(core::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

// Polls `done` until it holds; false after a generous bound. Nothing here
// measures speed: the bound only keeps a broken test from hanging.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// True once no process has this id (it has ended and been reaped).
inline bool process_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

struct FakeClient {
  // `data_dir` gets bin/cloudflared; the scratch files live in `files`.
  explicit FakeClient(const std::filesystem::path& data_dir, std::string mode = "stderr")
      : exe(install(data_dir)), mode_env("FAKE_CF_MODE", mode) {}

  static std::filesystem::path install(const std::filesystem::path& data_dir) {
    const std::filesystem::path exe = data_dir / "bin" / "cloudflared";
    std::filesystem::create_directories(exe.parent_path());
    std::filesystem::copy_file(QV_FAKE_CLOUDFLARED, exe, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    return exe;
  }

  void set_mode(const std::string& mode) { mode_env.set(mode); }

  // The arguments of its latest start, once it has written them.
  std::vector<std::string> argv() const {
    std::vector<std::string> out;
    std::istringstream in(read_text(argv_file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Its process id, once it has started; 0 before.
  int pid() const {
    const std::string text = read_text(pid_file);
    return text.empty() ? 0 : std::stoi(text);
  }
  bool wait_started() const {
    return eventually([&] { return std::filesystem::exists(pid_file); });
  }
  // Restarts count from here: the next start writes the files anew.
  void forget_start() const {
    std::filesystem::remove(pid_file);
    std::filesystem::remove(argv_file);
  }

  // The process ids of every start so far.
  std::vector<int> starts() const {
    std::vector<int> out;
    std::istringstream in(read_text(starts_file));
    for (int pid; in >> pid;) out.push_back(pid);
    return out;
  }

  // Lets it exit with `code`.
  void exit_with(int code) const { write_text(exit_file, std::to_string(code)); }

  std::filesystem::path exe;
  test_support::TempDir files;
  std::filesystem::path argv_file = files.path() / "argv";
  std::filesystem::path pid_file = files.path() / "pid";
  std::filesystem::path exit_file = files.path() / "exit";
  std::filesystem::path starts_file = files.path() / "starts";
  std::filesystem::path done_file = files.path() / "done";
  test_support::ScopedEnv mode_env;
  test_support::ScopedEnv argv_env{"FAKE_CF_ARGV_FILE", argv_file.string()};
  test_support::ScopedEnv pid_env{"FAKE_CF_PID_FILE", pid_file.string()};
  test_support::ScopedEnv exit_env{"FAKE_CF_EXIT_FILE", exit_file.string()};
  test_support::ScopedEnv starts_env{"FAKE_CF_STARTS_FILE", starts_file.string()};
  test_support::ScopedEnv done_env{"FAKE_CF_DONE_FILE", done_file.string()};
  test_support::ScopedEnv url_env{"FAKE_CF_URL", nullptr};
  test_support::ScopedEnv version_env{"QUILLVANE_CLOUDFLARED_VERSION", nullptr};
  test_support::ScopedEnv hash_env{"QUILLVANE_CLOUDFLARED_SHA256", sha256_hex(read_text(exe))};
};

}  // namespace qv::tunnel::testing
