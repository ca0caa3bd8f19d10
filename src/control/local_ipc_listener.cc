#include "control/local_ipc_listener.h"

#include <unistd.h>

#include <array>
#include <system_error>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/sleep.h"
#include "control/local_ipc_metadata.h"
#include "core/base64.h"
#include "core/random.h"
#include "core/secret.h"
#include "core/sha256.h"
#include "core/time.h"

namespace qv::control {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

const asio::ip::address_v4 kLoopback = asio::ip::address_v4::loopback();

// Whether something accepts TCP connections on 127.0.0.1 at `port`.
async::Task<bool> endpoint_answers(std::uint16_t port, std::chrono::steady_clock::duration limit) {
  tcp::socket probe(co_await asio::this_coro::executor);
  auto connect = [](tcp::socket& socket, tcp::endpoint endpoint) -> async::Task<bool> {
    error_code ec;
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  };
  auto connected = co_await async::with_timeout(limit, connect(probe, tcp::endpoint(kLoopback, port)));
  co_return connected.value_or(false);
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace

LocalIpcListener::LocalIpcListener(tcp::acceptor listener, std::filesystem::path metadata_path, SharedToken token,
                                   std::uint16_t port)
    : listener_(std::move(listener)),
      metadata_path_(std::move(metadata_path)),
      token_(std::move(token)),
      port_(port) {}

LocalIpcListener::~LocalIpcListener() {
  error_code ignored;
  listener_.close(ignored);
  auto published = read_local_ipc_metadata(metadata_path_);
  if (!published || published->port != port_ || published->pid != current_pid()) return;
  std::error_code not_removed;
  std::filesystem::remove(metadata_path_, not_removed);
}

async::Task<std::expected<std::unique_ptr<LocalIpcListener>, IoError>> bind_local_ipc(
    std::optional<std::filesystem::path> metadata_path, std::chrono::steady_clock::duration probe_limit) {
  using Result = std::expected<std::unique_ptr<LocalIpcListener>, IoError>;
  if (!metadata_path) {
    co_return Result(std::unexpect, IoKind::Other, "home directory unavailable; cannot publish local IPC metadata");
  }
  if (auto published = read_local_ipc_metadata(*metadata_path)) {
    if (co_await endpoint_answers(published->port, probe_limit)) {
      co_return Result(std::unexpect, IoKind::AddressInUse,
                       "another QuillVane daemon appears to own the local IPC endpoint (metadata at " +
                           metadata_path->string() + " answers on port " + std::to_string(published->port) + ")");
    }
  }

  tcp::acceptor listener(co_await asio::this_coro::executor);
  error_code ec;
  listener.open(tcp::v4(), ec);
  if (!ec) listener.bind(tcp::endpoint(kLoopback, 0), ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return Result(std::unexpect, io_error_from(ec));
  const tcp::endpoint local = listener.local_endpoint(ec);
  if (ec) co_return Result(std::unexpect, io_error_from(ec));
  auto token = new_local_ipc_token();
  if (!token) co_return Result(std::unexpect, std::move(token.error()));

  Metadata metadata{.host = kLoopback.to_string(),
                    .port = local.port(),
                    .token = *token,
                    .pid = current_pid(),
                    .created_at = core::now_rfc3339()};
  if (auto written = write_local_ipc_metadata(*metadata_path, metadata); !written) {
    co_return Result(std::unexpect, std::move(written.error()));
  }
  co_return std::make_unique<LocalIpcListener>(std::move(listener), std::move(*metadata_path),
                                               std::make_shared<const std::string>(std::move(*token)), local.port());
}

async::Task<std::expected<tcp::socket, IoError>> accept_local_ipc(LocalIpcListener& listener) {
  error_code ec;
  tcp::socket socket = co_await listener.listener().async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(io_error_from(ec));
  co_return std::move(socket);
}

std::expected<std::string, IoError> new_local_ipc_token() {
  core::SecretKey bytes;
  if (!core::try_fill_random(bytes.mutable_bytes())) {
    return std::unexpected(IoError{IoKind::Other, "OS CSPRNG unavailable"});
  }
  return core::base64url_encode(bytes.view());
}

bool tokens_match(std::string_view expected, std::string_view given) {
  const core::Sha256Digest a = core::sha256(core::as_bytes(expected));
  const core::Sha256Digest b = core::sha256(core::as_bytes(given));
  return core::constant_time_equal(a, b);
}

}  // namespace qv::control
