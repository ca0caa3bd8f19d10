#include "control/local_ipc_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <boost/asio/ip/tcp.hpp>

#include "control/local_ipc_metadata.h"
#include "core/utf8.h"

namespace qv::control {
namespace {

using std::chrono::milliseconds;

using Endpoint = boost::asio::ip::tcp::endpoint;

// Only a loopback address is taken: a rewritten metadata file must not send
// the token to another machine.
std::expected<Endpoint, IoError> loopback_endpoint(const std::string& host, std::uint16_t port) {
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(host, ec);
  if (ec) return std::unexpected(IoError{IoKind::InvalidData, "metadata host is not an IP"});
  if (!address.is_loopback()) {
    return std::unexpected(IoError{IoKind::InvalidData, "metadata host is not loopback; refusing to connect"});
  }
  return Endpoint(address, port);
}

// A blocking socket connected within `limit`.
std::expected<core::UniqueFd, IoError> connect_within(const Endpoint& address, milliseconds limit) {
  core::UniqueFd fd(::socket(address.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(io_error_from_errno(errno));
  if (::connect(fd.get(), address.data(), static_cast<socklen_t>(address.size())) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(io_error_from_errno(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return std::unexpected(io_error_from_errno(errno));
    if (ready == 0) return std::unexpected(io_error_from_errno(ETIMEDOUT));
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) return std::unexpected(io_error_from_errno(error));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(io_error_from_errno(errno));
  }
  return fd;
}

}  // namespace

// Reading through the client's buffer; a friend, so the buffer stays private.
struct ClientReading {
  // More bytes into the buffer: their count, 0 at the end of the stream.
  static std::expected<std::size_t, IoError> fill(LocalIpcClient& c) {
    for (;;) {
      const ssize_t n = ::recv(c.reader_.get(), c.buffer_.data(), c.buffer_.size(), 0);
      if (n >= 0) {
        c.buffered_begin_ = 0;
        c.buffered_end_ = static_cast<std::size_t>(n);
        return c.buffered_end_;
      }
      if (errno != EINTR) return std::unexpected(io_error_from_errno(errno));
    }
  }

  static std::expected<ControlReadOutcome, IoError> read_line(LocalIpcClient& c) {
    for (;;) {
      if (c.buffered_begin_ == c.buffered_end_) {
        auto filled = fill(c);
        if (!filled) {
          switch (filled.error().kind) {
            case IoKind::WouldBlock:
            case IoKind::TimedOut: return ControlReadOutcome{ControlReadKind::TimedOut, {}};
            case IoKind::ConnectionReset: return ControlReadOutcome{ControlReadKind::Closed, {}};
            default: return std::unexpected(std::move(filled.error()));
          }
        }
        if (*filled == 0) {
          if (c.line_.empty()) return ControlReadOutcome{ControlReadKind::Closed, {}};
          return finish(c);
        }
      }
      const char* begin = c.buffer_.data() + c.buffered_begin_;
      const char* end = c.buffer_.data() + c.buffered_end_;
      const char* newline = static_cast<const char*>(std::memchr(begin, '\n', end - begin));
      const char* stop = newline ? newline + 1 : end;
      c.line_.append(begin, stop);
      c.buffered_begin_ += static_cast<std::size_t>(stop - begin);
      if (newline) return finish(c);
    }
  }

  static std::expected<ControlReadOutcome, IoError> finish(LocalIpcClient& c) {
    std::string line = std::exchange(c.line_, {});
    if (!core::is_valid_utf8(line)) {
      return std::unexpected(IoError{IoKind::InvalidData, "stream did not contain valid UTF-8"});
    }
    return ControlReadOutcome{ControlReadKind::Line, std::move(line)};
  }

  static std::expected<void, IoError> set_timeout(LocalIpcClient& c, std::chrono::nanoseconds timeout) {
    if (timeout <= std::chrono::nanoseconds::zero()) {
      return std::unexpected(IoError{IoKind::InvalidInput, "cannot set a 0 duration timeout"});
    }
    milliseconds ms = std::chrono::ceil<milliseconds>(timeout);
    ms = std::min(ms, milliseconds(std::numeric_limits<std::uint32_t>::max()));
    if (c.read_timeout_ == ms) return {};
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    if (::setsockopt(c.reader_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      return std::unexpected(io_error_from_errno(errno));
    }
    c.read_timeout_ = ms;
    return {};
  }
};

std::expected<void, IoError> LocalIpcClient::write_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::size_t sent = 0;
  while (sent < line.size()) {
    // No SIGPIPE for a daemon that has gone: the failure comes back as EPIPE.
    const ssize_t n = ::send(writer_.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<LocalIpcClient, IoError> connect_local_ipc(const std::optional<std::filesystem::path>& metadata_path,
                                                         milliseconds connect_limit) {
  if (!metadata_path) return std::unexpected(IoError{IoKind::NotFound, "home directory unavailable"});
  auto metadata = read_local_ipc_metadata(*metadata_path);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  auto address = loopback_endpoint(metadata->host, metadata->port);
  if (!address) return std::unexpected(std::move(address.error()));
  auto socket = connect_within(*address, connect_limit);
  if (!socket) return std::unexpected(std::move(socket.error()));
  const int on = 1;
  (void)::setsockopt(socket->get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  core::UniqueFd writer(::fcntl(socket->get(), F_DUPFD_CLOEXEC, 0));
  if (!writer) return std::unexpected(io_error_from_errno(errno));
  LocalIpcClient client(std::move(*socket), std::move(writer));
  if (auto sent = client.write_line(write_auth_line(metadata->token)); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  return client;
}

std::expected<ControlReadOutcome, IoError> set_control_read_timeout(LocalIpcClient& client,
                                                                    std::chrono::nanoseconds timeout) {
  if (auto set = ClientReading::set_timeout(client, timeout); !set) return std::unexpected(std::move(set.error()));
  return ClientReading::read_line(client);
}

}  // namespace qv::control
