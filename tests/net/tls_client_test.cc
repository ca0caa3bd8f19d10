#include "net/tls_client.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <set>
#include <vector>

namespace qv::net {
namespace {

using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

SslPtr connection() { return SslPtr(SSL_new(tls_client_context().native_handle()), &SSL_free); }

// The key-exchange groups a connection's ClientHello offers, read by a
// server in memory that stops at the hello.
std::vector<unsigned> offered_groups() {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> server_ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  std::vector<unsigned> groups;
  SSL_CTX_set_client_hello_cb(
      server_ctx.get(),
      [](SSL* server, int* alert, void* out) {
        const unsigned char* ext = nullptr;
        std::size_t len = 0;
        if (SSL_client_hello_get0_ext(server, TLSEXT_TYPE_supported_groups, &ext, &len) == 1 && len >= 2) {
          for (std::size_t i = 2; i + 1 < len; i += 2) {
            static_cast<std::vector<unsigned>*>(out)->push_back((unsigned{ext[i]} << 8) | ext[i + 1]);
          }
        }
        *alert = SSL_AD_HANDSHAKE_FAILURE;
        return SSL_CLIENT_HELLO_ERROR;
      },
      &groups);
  SslPtr server(SSL_new(server_ctx.get()), &SSL_free);
  auto client = connection();
  BIO* client_end = nullptr;
  BIO* server_end = nullptr;
  BIO_new_bio_pair(&client_end, 0, &server_end, 0);
  SSL_set_bio(client.get(), client_end, client_end);
  SSL_set_bio(server.get(), server_end, server_end);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  SSL_do_handshake(client.get());  // writes the hello, then waits for an answer
  SSL_do_handshake(server.get());  // reads it and stops
  return groups;
}

TEST(TlsClientConfig, OffersTlsTwelveAndThirteenWithNineAeadSuites) {
  install_tls_client_config();
  install_tls_client_config();  // a second installation changes nothing
  SSL_CTX* ctx = tls_client_context().native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);

  std::set<std::string> offered;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) offered.insert(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
  const std::set<std::string> expected = {
      "TLS_AES_256_GCM_SHA384",        "TLS_AES_128_GCM_SHA256",        "TLS_CHACHA20_POLY1305_SHA256",
      "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305",
      "ECDHE-RSA-AES256-GCM-SHA384",   "ECDHE-RSA-AES128-GCM-SHA256",   "ECDHE-RSA-CHACHA20-POLY1305"};
  EXPECT_EQ(offered, expected);

  // X25519, P-256 and P-384 by their TLS code points.
  EXPECT_EQ(offered_groups(), (std::vector<unsigned>{0x001d, 0x0017, 0x0018}));
}

TEST(TlsClientConfig, ADomainIsSentAndCheckedAnAddressOnlyChecked) {
  auto named = connection();
  ASSERT_TRUE(set_tls_peer_name(named.get(), "relay.example"));
  EXPECT_STREQ(SSL_get_servername(named.get(), TLSEXT_NAMETYPE_host_name), "relay.example");
  EXPECT_STREQ(SSL_get0_peername(named.get()), nullptr);  // set only once verified
  X509_VERIFY_PARAM* param = SSL_get0_param(named.get());
  EXPECT_STREQ(X509_VERIFY_PARAM_get0_host(param, 0), "relay.example");

  for (const char* address : {"127.0.0.1", "[::1]", "::1"}) {
    auto literal = connection();
    ASSERT_TRUE(set_tls_peer_name(literal.get(), address)) << address;
    EXPECT_EQ(SSL_get_servername(literal.get(), TLSEXT_NAMETYPE_host_name), nullptr) << address;
    EXPECT_EQ(X509_VERIFY_PARAM_get0_host(SSL_get0_param(literal.get()), 0), nullptr) << address;
  }
}

}  // namespace
}  // namespace qv::net
