#include "net/tls_client.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>

#include <boost/asio/ip/address.hpp>

#include "core/log.h"

namespace qv::net {
namespace {

namespace ssl = boost::asio::ssl;

constexpr std::string_view kLogTarget = "quillvane::tls";

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

// A setting OpenSSL refuses leaves its default in place; the connection still
// verifies its peer, so the failure is reported and the process goes on.
void check(int ok, std::string_view what) {
  if (ok != 1) core::log::error(kLogTarget, "tls client setting refused", {{"setting", what}, {"error", openssl_error_text()}});
}

std::unique_ptr<ssl::context> build_context() {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  check(SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION), "minimum protocol version");
  check(SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION), "maximum protocol version");
  check(SSL_CTX_set_ciphersuites(ctx, std::string(kTls13CipherSuites).c_str()), "tls 1.3 cipher suites");
  check(SSL_CTX_set_cipher_list(ctx, std::string(kTls12CipherSuites).c_str()), "tls 1.2 cipher suites");
  check(SSL_CTX_set1_groups_list(ctx, std::string(kTlsGroups).c_str()), "key exchange groups");
  // Roots that fail to load are skipped: an empty store refuses every peer.
  SSL_CTX_set_default_verify_paths(ctx);
  ERR_clear_error();
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return context;
}

std::once_flag g_once;
std::unique_ptr<ssl::context> g_context;

}  // namespace

void install_tls_client_config() {
  std::call_once(g_once, [] { g_context = build_context(); });
}

ssl::context& tls_client_context() {
  install_tls_client_config();
  return *g_context;
}

std::expected<void, std::string> set_tls_peer_name(SSL* connection, std::string_view host) {
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(name, ec);
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection), ip.to_string().c_str()) != 1) {
      return std::unexpected("tls peer address: " + openssl_error_text());
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(connection, name.c_str()) != 1 || SSL_set1_host(connection, name.c_str()) != 1) {
    return std::unexpected("tls server name: " + openssl_error_text());
  }
  // The certificate's names must match exactly or by a leftmost wildcard.
  SSL_set_hostflags(connection, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return {};
}

}  // namespace qv::net
