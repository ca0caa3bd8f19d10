#include "registry/loopback_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace qv::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

LoopbackServer::LoopbackServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("loopback server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  {
    std::scoped_lock lock(mutex_);
    stopping_ = true;
    released_ = true;
  }
  changed_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept
  acceptor_.join();
  ::close(listen_fd_);
  for (std::thread& connection : connections_) connection.join();
}

void LoopbackServer::set(const std::string& path, Reply reply) {
  std::scoped_lock lock(mutex_);
  replies_[path] = std::move(reply);
}

std::string LoopbackServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::size_t LoopbackServer::hits(const std::string& path) const {
  std::scoped_lock lock(mutex_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

std::size_t LoopbackServer::max_in_flight(const std::string& path) const {
  std::scoped_lock lock(mutex_);
  auto it = max_in_flight_.find(path);
  return it == max_in_flight_.end() ? 0 : it->second;
}

void LoopbackServer::wait_held(const std::string& path, std::size_t count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return held_[path] >= count; });
}

void LoopbackServer::release() {
  {
    std::scoped_lock lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

void LoopbackServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::scoped_lock lock(mutex_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackServer::serve(int fd) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io, asio::ip::tcp::v4(), fd);
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  beast::error_code ec;
  http::read(socket, buffer, request, ec);
  if (ec) return;
  const std::string path(request.target());

  Reply reply{404, "not found"};
  {
    std::unique_lock lock(mutex_);
    ++hits_[path];
    auto& open = ++in_flight_[path];
    max_in_flight_[path] = std::max(max_in_flight_[path], open);
    if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
    if (reply.hold) {
      ++held_[path];
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    --in_flight_[path];
  }
  http::response<http::string_body> response(static_cast<http::status>(reply.status), request.version());
  response.set(http::field::content_type, "application/octet-stream");
  response.keep_alive(false);
  response.body() = reply.body;
  response.prepare_payload();
  http::write(socket, response, ec);
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
}

}  // namespace qv::test_support
