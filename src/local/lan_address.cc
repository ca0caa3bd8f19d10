#include "local/lan_address.h"

#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace qv::local {

std::string probe_lan_address() {
  namespace asio = boost::asio;
  using udp = asio::ip::udp;
  asio::io_context context;
  udp::socket socket(context);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  // Any routable address picks the outgoing interface; no packet leaves.
  if (!ec) socket.connect(udp::endpoint(asio::ip::make_address_v4("192.0.2.1"), 80), ec);
  udp::endpoint local;
  if (!ec) local = socket.local_endpoint(ec);
  if (ec || local.address().is_unspecified()) return "127.0.0.1";
  return local.address().to_string();
}

bool raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace qv::local
