#include "tunnel/public_dns.h"

#include <ares.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "async/sleep.h"

namespace qv::tunnel {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

// A missed wake-up (the socket turned readable just before the wait began)
// costs at most this long.
constexpr auto kLongestWait = std::chrono::milliseconds(200);

void init_library_once() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// One c-ares channel whose sockets are watched through an epoll set that the
// runtime waits on, so the query never occupies a thread.
struct Query {
  Query() = default;
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query() {
    // Runs the pending callback (with ARES_EDESTRUCTION) while this is alive.
    if (channel) ares_destroy(channel);
    if (epoll_fd >= 0) ::close(epoll_fd);
  }

  static void on_socket_state(void* data, ares_socket_t socket, int readable, int writable) {
    auto* self = static_cast<Query*>(data);
    epoll_event event{};
    event.data.fd = socket;
    event.events = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
    if (event.events == 0) {
      ::epoll_ctl(self->epoll_fd, EPOLL_CTL_DEL, socket, nullptr);
    } else if (::epoll_ctl(self->epoll_fd, EPOLL_CTL_MOD, socket, &event) != 0) {
      ::epoll_ctl(self->epoll_fd, EPOLL_CTL_ADD, socket, &event);
    }
  }

  static void on_result(void* data, int status, int, ares_addrinfo* result) {
    auto* self = static_cast<Query*>(data);
    self->done = true;
    self->status = status;
    if (!result) return;
    for (ares_addrinfo_node* node = result->nodes; node; node = node->ai_next) {
      if (node->ai_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
        self->addresses.emplace_back(asio::ip::address_v4(bytes));
      } else if (node->ai_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
        self->addresses.emplace_back(asio::ip::address_v6(bytes));
      }
    }
    ares_freeaddrinfo(result);
  }

  // Hands every socket that is ready to c-ares; with none, lets it run its
  // time-outs. False when nothing was ready.
  bool process_ready() {
    std::array<epoll_event, 8> events;
    const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), 0);
    if (n <= 0) return false;
    for (int i = 0; i < n; ++i) {
      const auto fd = static_cast<ares_socket_t>(events[i].data.fd);
      const bool in = events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP);
      const bool out = events[i].events & EPOLLOUT;
      ares_process_fd(channel, in ? fd : ARES_SOCKET_BAD, out ? fd : ARES_SOCKET_BAD);
    }
    return true;
  }

  ares_channel channel = nullptr;
  int epoll_fd = -1;
  bool done = false;
  int status = ARES_ETIMEOUT;
  std::vector<IpAddress> addresses;
};

bool set_only_server(ares_channel channel, const IpAddress& resolver, std::uint16_t port) {
  ares_addr_port_node server{};
  server.udp_port = port;
  server.tcp_port = port;
  if (resolver.is_v4()) {
    server.family = AF_INET;
    const auto bytes = resolver.to_v4().to_bytes();
    std::memcpy(&server.addr.addr4, bytes.data(), bytes.size());
  } else {
    server.family = AF_INET6;
    const auto bytes = resolver.to_v6().to_bytes();
    std::memcpy(&server.addr.addr6, bytes.data(), bytes.size());
  }
  return ares_set_servers_ports(channel, &server) == ARES_SUCCESS;
}

std::string absolute_name(std::string host) {
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host + '.';
}

}  // namespace

async::Task<PublicDnsAnswer> query_public_dns(std::string host, IpAddress resolver, std::uint16_t port,
                                              std::chrono::milliseconds timeout) {
  init_library_once();
  const auto deadline = async::Clock::now() + timeout;
  Query query;
  query.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (query.epoll_fd < 0) co_return DnsUnreachable{};

  ares_options options{};
  options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  options.timeout = static_cast<int>(std::max<std::int64_t>(timeout.count(), 1));
  options.tries = 1;
  options.ndots = 1;
  options.domains = nullptr;
  options.ndomains = 0;
  char lookups[] = "b";  // DNS only: never the hosts file
  options.lookups = lookups;
  options.sock_state_cb = &Query::on_socket_state;
  options.sock_state_cb_data = &query;
  const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS | ARES_OPT_DOMAINS |
                   ARES_OPT_LOOKUPS | ARES_OPT_SOCK_STATE_CB;
  if (ares_init_options(&query.channel, &options, mask) != ARES_SUCCESS) {
    query.channel = nullptr;
    co_return DnsUnreachable{};
  }
  if (!set_only_server(query.channel, resolver, port)) co_return DnsUnreachable{};

  // The runtime waits on its own descriptor of the epoll set; the query's
  // stays open until c-ares has let go of its sockets.
  const int watched = ::fcntl(query.epoll_fd, F_DUPFD_CLOEXEC, 0);
  if (watched < 0) co_return DnsUnreachable{};
  asio::posix::stream_descriptor ready(co_await asio::this_coro::executor, watched);

  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;  // A and AAAA, asked together
  const std::string name = absolute_name(std::move(host));
  ares_getaddrinfo(query.channel, name.c_str(), nullptr, &hints, &Query::on_result, &query);

  while (!query.done) {
    const auto now = async::Clock::now();
    if (now >= deadline) {
      // Whatever arrived by now still counts.
      query.process_ready();
      break;
    }
    if (query.process_ready()) continue;
    timeval limit{};
    auto wait = std::min<async::Clock::duration>(deadline - now, kLongestWait);
    if (timeval* next = ares_timeout(query.channel, nullptr, &limit)) {
      wait = std::min<async::Clock::duration>(
          wait, std::chrono::seconds(next->tv_sec) + std::chrono::microseconds(next->tv_usec));
    }
    co_await (ready.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable) ||
              async::sleep_for(wait));
    if (!query.process_ready()) ares_process_fd(query.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  if (!query.done) co_return DnsUnreachable{};
  if (query.status == ARES_SUCCESS && !query.addresses.empty()) co_return DnsPositive{std::move(query.addresses)};
  if (query.status == ARES_SUCCESS || query.status == ARES_ENOTFOUND || query.status == ARES_ENODATA) {
    co_return DnsNotYet{};
  }
  co_return DnsUnreachable{};
}

std::vector<IpAddress> order_ipv4_first(std::vector<IpAddress> addresses) {
  std::stable_partition(addresses.begin(), addresses.end(), [](const IpAddress& a) { return a.is_v4(); });
  return addresses;
}

}  // namespace qv::tunnel
