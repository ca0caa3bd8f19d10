#include "tunnel/test_tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <stdexcept>

namespace qv::tunnel::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert new_cert(const std::string& common_name, EVP_PKEY* key, X509* issuer, long serial) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

TestPki::TestPki(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) {
  Key ca_key = new_key();
  Cert ca = new_cert("quillvane test root", ca_key.get(), nullptr, 1);
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign root");

  Key key = new_key();
  Cert cert = new_cert(dns_names.empty() ? "localhost" : dns_names.front(), key.get(), ca.get(), 2);
  std::string names;
  for (const auto& dns : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  add_extension(cert.get(), ca.get(), NID_subject_alt_name, names);
  add_extension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid");
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "sign server");

  ca_pem = pem_of(ca.get());
  server_cert_pem = pem_of(cert.get());
  server_key_pem = pem_of(key.get());
}

struct HttpsTestServer::State {
  ServerScript script;
  mutable std::mutex mutex;
  std::vector<SeenRequest> requests;
  std::size_t connections = 0;
};

namespace {

asio::awaitable<void> serve(ssl::stream<tcp::socket> stream, std::shared_ptr<HttpsTestServer::State> state) {
  auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (handshake_error) co_return;
  const ServerScript& script = state->script;
  if (script.kind == ServerScript::Kind::silent) {
    asio::steady_timer forever(stream.get_executor(), std::chrono::hours(1));
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  boost::beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  auto [read_error, n] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
  if (read_error) co_return;
  SeenRequest seen{std::string(request.method_string()), std::string(request.target()),
                   std::to_string(request.version()), {}};
  for (const auto& field : request) seen.fields.push_back(std::string(field.name_string()) + ": " + std::string(field.value()));
  {
    const std::scoped_lock lock(state->mutex);
    state->requests.push_back(std::move(seen));
  }
  if (script.kind == ServerScript::Kind::close_at_once) {
    // Everything sent has been read, so the close is an orderly one.
    stream.next_layer().close();
    co_return;
  }
  if (script.kind == ServerScript::Kind::raw) {
    co_await asio::async_write(stream, asio::buffer(script.raw), asio::as_tuple(asio::use_awaitable));
  } else {
    const bool head = request.method() == http::verb::head;
    http::response<http::string_body> response(
        static_cast<http::status>(head ? script.head_status : script.get_status), request.version());
    response.set(http::field::connection, "close");
    response.body() = head ? "" : "ok";
    response.prepare_payload();
    co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
  }
  co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, ssl::context& tls,
                                  std::shared_ptr<HttpsTestServer::State> state) {
  while (true) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    {
      const std::scoped_lock lock(state->mutex);
      ++state->connections;
    }
    asio::co_spawn(acceptor.get_executor(), serve(ssl::stream<tcp::socket>(std::move(socket), tls), state),
                   asio::detached);
  }
}

}  // namespace

HttpsTestServer::HttpsTestServer(const TestPki& pki, ServerScript script, const std::string& address,
                                 std::uint16_t port)
    : state_(std::make_shared<State>()),
      tls_(ssl::context::tls_server),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address(address), port)) {
  state_->script = std::move(script);
  tls_.use_certificate_chain(asio::buffer(pki.server_cert_pem));
  tls_.use_private_key(asio::buffer(pki.server_key_pem), ssl::context::pem);
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, accept_loop(acceptor_, tls_, state_), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

HttpsTestServer::~HttpsTestServer() {
  io_.stop();
  thread_.join();
}

std::vector<SeenRequest> HttpsTestServer::requests() const {
  const std::scoped_lock lock(state_->mutex);
  return state_->requests;
}

std::size_t HttpsTestServer::connections() const {
  const std::scoped_lock lock(state_->mutex);
  return state_->connections;
}

}  // namespace qv::tunnel::testing
