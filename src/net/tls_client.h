// The process's one TLS client configuration, shared by every TLS connection
// the daemon opens itself (the relay link, downloads, probes): TLS 1.2 and
// 1.3 only, nine AEAD cipher suites with forward secrecy (three for TLS 1.3,
// six ECDHE suites for TLS 1.2), the key-exchange groups X25519, P-256 and
// P-384, the system's trusted roots (SSL_CERT_FILE and SSL_CERT_DIR
// honoured), and peer verification on.
//
//   net::install_tls_client_config();                 // once, at process start
//   ssl::stream<beast::tcp_stream> tls(executor, net::tls_client_context());
//   if (auto named = net::set_tls_peer_name(tls.native_handle(), host); !named) ...
#pragma once

#include <openssl/ssl.h>

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

namespace qv::net {

// The cipher suites and groups the configuration offers, in OpenSSL's names.
inline constexpr std::string_view kTls13CipherSuites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr std::string_view kTls12CipherSuites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr std::string_view kTlsGroups = "X25519:P-256:P-384";

// Builds the configuration unless it exists; later calls change nothing. The
// roots are read from the system (and SSL_CERT_FILE) here, once.
void install_tls_client_config();

// The configuration, built on first use when install_tls_client_config was
// not called. Never changed afterwards; safe to share between threads.
boost::asio::ssl::context& tls_client_context();

// Readies one connection for `host` (as written in a URL, an IPv6 literal in
// brackets allowed): a domain name is sent as the server name and must match
// the certificate's names; an IP literal is not sent and must match one of
// the certificate's IP addresses. Fails only on a host OpenSSL refuses.
std::expected<void, std::string> set_tls_peer_name(SSL* connection, std::string_view host);

}  // namespace qv::net
