// A scripted stand-in for a running daemon, for the tool's side: it listens
// on a loopback address, publishes `local_ipc.json`, records the lines each
// connection sends (authentication and request), and then plays its script:
// lines to send, pauses, and how the connection ends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/local_ipc_metadata.h"
#include "core/fd.h"

namespace qv::control::testing {

using namespace std::chrono_literals;

struct Step {
  enum class Kind { Send, Pause, Reset } kind;
  std::string text;                         // Send: raw bytes
  std::chrono::milliseconds pause{0};       // Pause
};

inline Step send_line(std::string line) { return {Step::Kind::Send, std::move(line) + "\n", {}}; }
inline Step send_raw(std::string bytes) { return {Step::Kind::Send, std::move(bytes), {}}; }
inline Step pause_for(std::chrono::milliseconds d) { return {Step::Kind::Pause, {}, d}; }
// Ends the connection with a reset instead of an orderly close.
inline Step reset() { return {Step::Kind::Reset, {}, {}}; }

class FakeDaemon {
 public:
  // `host` goes into the metadata file; the listener is on `listen_host`.
  FakeDaemon(const std::filesystem::path& metadata_path, std::vector<Step> script, std::string host = "127.0.0.1",
             std::string listen_host = "127.0.0.1")
      : script_(std::move(script)) {
    const bool v6 = listen_host.find(':') != std::string::npos;
    listener_.reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, listen_host.c_str(), &a->sin6_addr);
      length = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, listen_host.c_str(), &a->sin_addr);
      length = sizeof(sockaddr_in);
    }
    bound_ = ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&storage), length) == 0 &&
             ::listen(listener_.get(), 8) == 0 &&
             ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&storage), &length) == 0;
    if (!bound_) return;
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    (void)write_local_ipc_metadata(metadata_path, Metadata{host, port_, token_, 4242, "2026-01-01T00:00:00Z"});
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeDaemon() {
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }

  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

  // The lines the tool sent, without their "\n": authentication, request,
  // and anything it wrote later.
  std::vector<std::string> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    core::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection || stopping_) return;
    std::string pending;
    read_lines(connection.get(), pending, 2, 10s);
    for (const Step& step : script_) {
      switch (step.kind) {
        case Step::Kind::Send:
          (void)::send(connection.get(), step.text.data(), step.text.size(), MSG_NOSIGNAL);
          break;
        case Step::Kind::Pause:
          read_lines(connection.get(), pending, SIZE_MAX, step.pause);
          break;
        case Step::Kind::Reset: {
          linger hard{1, 0};
          ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          return;
        }
      }
    }
  }

  // Records complete lines until `count` of them came or `limit` passed.
  void read_lines(int fd, std::string& pending, std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t got = 0;
    while (got < count && !stopping_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100))) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;  // the tool has gone
      pending.append(chunk, static_cast<std::size_t>(n));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        std::lock_guard lock(mutex_);
        received_.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
        ++got;
      }
    }
  }

  std::vector<Step> script_;
  std::string token_ = "fake-daemon-token-0123456789abcdefghijklmnop";
  core::UniqueFd listener_;
  bool bound_ = false;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
};

}  // namespace qv::control::testing
