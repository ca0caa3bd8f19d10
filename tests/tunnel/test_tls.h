// A throw-away certificate authority and a loopback HTTPS server for the
// readiness probe's tests. The authority's certificate is written to a file
// that SSL_CERT_FILE can name, so the probe trusts it as a system root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace qv::tunnel::testing {

// A CA and one server certificate it signed, for these names and addresses.
struct TestPki {
  TestPki(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses);

  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// What the server does with each connection.
struct ServerScript {
  enum class Kind {
    answer,        // reads the request, answers with the status for its method
    silent,        // completes the handshake, then never answers
    close_at_once, // reads the request and closes without a byte of answer
    raw,           // reads the request, writes `raw` and closes
  };
  Kind kind = Kind::answer;
  std::uint16_t head_status = 200;
  std::uint16_t get_status = 200;
  std::string raw;
};

// One request as the server read it.
struct SeenRequest {
  std::string method;
  std::string target;
  std::string version;
  // Header lines in order, "Name: value".
  std::vector<std::string> fields;
};

class HttpsTestServer {
 public:
  // Listens on `address`, at `port` when given, else on a free port.
  HttpsTestServer(const TestPki& pki, ServerScript script, const std::string& address = "127.0.0.1",
                  std::uint16_t port = 0);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<SeenRequest> requests() const;
  std::size_t connections() const;

  // What the connections share: the script and what was seen.
  struct State;

 private:
  std::shared_ptr<State> state_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace qv::tunnel::testing
