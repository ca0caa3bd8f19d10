// A loopback HTTPS server for the download tests: a certificate made for the
// test by `openssl`, a Python server over a folder (with redirects, held and
// unsized answers on request), and CURL_CA_BUNDLE naming that certificate so
// that curl trusts it and nothing else changes.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/hex.h"
#include "core/sha256.h"
#include "proc/capture.h"
#include "proc/spawn.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::update::testing {

class ReleaseServer {
 public:
  ReleaseServer() {
    namespace fs = std::filesystem;
    fs::create_directories(folder());
    auto made = proc::run_capture(proc::Command{
        .argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                 "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", (dir_.path() / "key.pem").string(), "-out",
                 cert().string()}});
    if (!made || !made->status.success()) return;
    proc::Command server{.argv = {QV_HTTPS_SERVER, folder().string(), cert().string(),
                                  (dir_.path() / "key.pem").string()}};
    server.in = proc::Stdio::null;
    server.err = proc::Stdio::inherit;
    auto spawned = proc::spawn_process(server);
    if (!spawned) return;
    pid_ = spawned->pid;
    std::string line;
    char c;
    while (::read(spawned->out.get(), &c, 1) == 1 && c != '\n') line += c;
    if (!line.empty()) port_ = std::stoi(line);
  }
  ~ReleaseServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      proc::wait_blocking(pid_);
    }
  }

  bool up() const { return port_ > 0; }
  std::filesystem::path folder() const { return dir_.path() / "www"; }
  std::filesystem::path cert() const { return dir_.path() / "cert.pem"; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& name) const { return origin() + "/" + name; }

  // Answers `name` with a redirect to `to`.
  void redirect(const std::string& name, const std::string& to) const { publish(name + ".location", to); }
  // Announces the length of the file at `name` and sends half of it, then
  // holds the transfer until the client goes away.
  void hold(const std::string& name) const { publish(name + ".hold", ""); }
  // Sends the file at `name` without announcing its length.
  void unsized(const std::string& name) const { publish(name + ".nolength", ""); }

  // Puts `bytes` at `name` in the served folder; gives its SHA-256 in hex.
  std::string publish(const std::string& name, const std::string& bytes) const {
    std::filesystem::create_directories((folder() / name).parent_path());
    std::ofstream(folder() / name, std::ios::binary) << bytes;
    auto digest = core::sha256(core::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return core::to_hex(digest);
  }

 private:
  test_support::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A tar archive of `files` (relative path → content; a value starting with
// "->" makes a symbolic link to the rest), built with the system's tar.
inline std::string make_tar(const std::vector<std::pair<std::string, std::string>>& files) {
  namespace fs = std::filesystem;
  test_support::TempDir dir;
  fs::create_directories(dir.path() / "t");
  for (const auto& [name, content] : files) {
    auto path = dir.path() / "t" / name;
    fs::create_directories(path.parent_path());
    if (content.starts_with("->")) {
      fs::create_symlink(content.substr(2), path);
    } else {
      std::ofstream(path, std::ios::binary) << content;
    }
  }
  auto archive = dir.path() / "a.tar";
  auto made = proc::run_capture(
      proc::Command{.argv = {"tar", "-cf", archive.string(), "-C", (dir.path() / "t").string(), "."}});
  if (!made || !made->status.success()) return {};
  std::ifstream in(archive, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qv::update::testing
