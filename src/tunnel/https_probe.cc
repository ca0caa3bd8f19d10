#include "tunnel/https_probe.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "async/sleep.h"
#include "core/crypto_error.h"
#include "core/env.h"
#include "core/quoted.h"
#include "core/utf8.h"

namespace qv::tunnel {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

constexpr std::size_t kReadPiece = 256;
constexpr std::size_t kEnoughHead = 1024;

// A host name as a TLS server name: labels of letters, digits, "-" and "_",
// 1 to 63 bytes each, 253 in all, no label starting or ending with "-".
bool is_dns_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  char previous = '.';
  for (char c : host) {
    if (c == '.') {
      if (label == 0 || previous == '-') return false;
      label = 0;
    } else {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
      if (!ok || (label == 0 && c == '-') || ++label > 63) return false;
    }
    previous = c;
  }
  return previous != '-';
}

// The host as an IP literal, brackets around IPv6 allowed.
std::optional<asio::ip::address> ip_literal(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return address;
}

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

}  // namespace

std::expected<ProbeClient, std::string> load_native_root_store() {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = tls->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return std::unexpected(core::openssl_error("OpenSSL protocol versions").message);
  }
  // Roots that fail to load are skipped; only an empty store is an error.
  SSL_CTX_set_default_verify_paths(ctx);
  ERR_clear_error();
  if (sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx))) <= 0) {
    return std::unexpected(std::string("no native root certificates loaded"));
  }
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn);
  tls->set_verify_mode(ssl::verify_peer);
  return ProbeClient{.tls = std::move(tls)};
}

std::expected<std::uint16_t, std::string> parse_status_code(std::string_view received) {
  const std::string text = core::to_utf8_lossy(received);
  std::string_view line = text;
  if (auto end = line.find('\n'); end != std::string_view::npos) {
    line = line.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  // The second run of characters that are not white space.
  std::size_t runs = 0;
  std::size_t start = 0;
  bool in_run = false;
  std::optional<std::string_view> token;
  for (std::size_t i = 0; i < line.size() && !token;) {
    const std::size_t at = i;
    const bool blank = core::is_unicode_whitespace(core::next_code_point(line, i));
    if (!blank && !in_run) {
      in_run = true;
      start = at;
      ++runs;
    } else if (blank && in_run) {
      in_run = false;
      if (runs == 2) token = line.substr(start, at - start);
    }
  }
  if (!token && in_run && runs == 2) token = line.substr(start);
  if (!token) return std::unexpected("no status code in status line " + core::debug_quoted(line));
  auto status = core::parse_env_number<std::uint16_t>(*token);
  if (!status) return std::unexpected("unparseable status code " + core::debug_quoted(*token));
  return *status;
}

async::Task<std::expected<std::uint16_t, std::string>> http_probe_once(std::shared_ptr<ssl::context> tls,
                                                                       std::string host, asio::ip::address ip,
                                                                       std::string method, std::uint16_t port) {
  const std::optional<asio::ip::address> literal = ip_literal(host);
  if (!literal && !is_dns_name(host)) {
    co_return std::unexpected("invalid server name " + core::debug_quoted(host) + ": invalid dns name");
  }

  const auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  auto [connect_error] = co_await socket.async_connect(tcp::endpoint(ip, port), asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return std::unexpected("tcp connect " + ip.to_string() + ": " + connect_error.message());

  ssl::stream<tcp::socket> stream(std::move(socket), *tls);
  SSL* session = stream.native_handle();
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), literal->to_string().c_str());
  } else {
    SSL_set_tlsext_host_name(session, host.c_str());
    SSL_set1_host(session, host.c_str());
  }
  auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (handshake_error) co_return std::unexpected("tls handshake: " + handshake_error.message());

  const std::string request = method + " / HTTP/1.1\r\nHost: " + host +
                              "\r\nUser-Agent: quillvane-readiness/1\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  auto [write_error, written] =
      co_await asio::async_write(stream, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return std::unexpected("write: " + write_error.message());
  if (written == 0) co_return std::unexpected(std::string("write: wrote no bytes"));

  std::string received;
  received.reserve(kReadPiece);
  while (received.find("\r\n") == std::string::npos && received.size() <= kEnoughHead) {
    char piece[kReadPiece];
    auto [read_error, n] =
        co_await stream.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    received.append(piece, n);
    if (is_end_of_stream(read_error)) break;
    if (read_error) co_return std::unexpected("read: " + read_error.message());
  }
  co_return parse_status_code(received);
}

async::Task<std::expected<std::uint16_t, std::string>> probe_public_url(const ProbeClient& client, std::string host,
                                                                        asio::ip::address ip, std::uint16_t port) {
  auto attempt = [](std::shared_ptr<ssl::context> tls, std::string host, asio::ip::address ip,
                    std::uint16_t port) -> async::Task<std::expected<std::uint16_t, std::string>> {
    auto status = co_await http_probe_once(tls, host, ip, "HEAD", port);
    if (status && (*status == 405 || *status == 501)) {
      auto retried = co_await http_probe_once(tls, host, ip, "GET", port);
      co_return retried;
    }
    co_return status;
  };
  auto outcome = co_await async::with_timeout(client.attempt_timeout, attempt(client.tls, std::move(host), ip, port));
  if (!outcome) co_return std::unexpected(std::string("probe timeout"));
  co_return std::move(*outcome);
}

}  // namespace qv::tunnel
