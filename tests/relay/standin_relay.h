// A relay for tests, on 127.0.0.1, plain or TLS: daemons connect to
// "/ws/daemon" (with `token` checked when one is set, routed by `daemon_id`),
// phones to "/ws/client?daemon_id=...". Each phone gets a client id (a new
// one, or one the test hands on from an ended connection); its text
// frames reach its daemon as {"type":"client_message","client_id","payload"}
// and its end as "client_disconnect". From the daemon, a "daemon_message"
// reaches its target phone as the payload alone, a binary frame goes to the
// "target_client_id" of its metadata, and "close_client" closes that phone
// with code 4000 and the reason as the close reason. Every text frame from a
// daemon is recorded, and the test can inject frames, go silent (no pongs,
// nothing read), stop reading the daemons' frames alone, close or reset the
// daemon connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <nlohmann/json.hpp>

namespace qv::relay::testing {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

struct TlsFiles {
  std::filesystem::path certificate;  // PEM
  std::filesystem::path private_key;  // PEM
};

// A pairing the relay opened for a daemon's "pair_begin".
struct StandinPairing {
  std::string request_id;  // the "pair_begin" envelope's id, echoed as the "pair_pending" id
  std::string pairing_id;
  std::string code;        // six digits
  std::string expires_at;  // RFC 3339, ttl_s from the request on
};

struct StandinOptions {
  std::optional<std::string> token;  // required on /ws/daemon when set
  std::optional<TlsFiles> tls;
  std::uint16_t port = 0;  // 0: any free port
  bool record = true;      // keep every daemon text frame for envelopes()
  // Called with every daemon text frame, on a relay thread, before routing.
  std::function<void(std::string_view text)> on_daemon_text;
  // Read and route daemon text frames; off for a relay that only counts them
  // through on_daemon_text (then nothing is recorded or routed either).
  bool route = true;
  unsigned threads = 2;
  // Answer every "pair_begin" with a "pair_pending" of a new pairing.
  bool answer_pair_begin = true;
};

class StandinRelay {
 public:
  explicit StandinRelay(StandinOptions options = {});
  ~StandinRelay();
  StandinRelay(const StandinRelay&) = delete;
  StandinRelay& operator=(const StandinRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:P/ws/daemon" (wss with TLS).
  std::string daemon_url() const;
  std::string phone_url(std::string_view daemon_id) const;

  // Daemon handshakes the relay accepted so far, and the request target of
  // every daemon handshake (accepted or refused).
  int daemon_connections() const;
  bool wait_daemon_connections(int count, std::chrono::milliseconds timeout = 20s) const;
  std::vector<std::string> daemon_targets() const;
  // Daemon connections open right now.
  int open_daemons() const;
  bool wait_open_daemons(int count, std::chrono::milliseconds timeout = 60s) const;

  // Phone connections that have ended, each once its disconnect notice went
  // to the daemon connection open then (if any).
  bool wait_phones_ended(int count, std::chrono::milliseconds timeout = 20s) const;

  // Text frames from daemons, parsed (a frame that is not JSON is kept as a string).
  std::vector<Json> envelopes() const;
  std::optional<Json> wait_envelope(const std::function<bool(const Json&)>& match,
                                    std::chrono::milliseconds timeout = 20s) const;
  // When the daemon's pings arrived.
  std::vector<std::chrono::steady_clock::time_point> ping_times() const;
  bool wait_pings(std::size_t count, std::chrono::milliseconds timeout = 20s) const;

  // The pairings opened so far; waits until there are `count`.
  std::vector<StandinPairing> pairings() const;
  std::optional<StandinPairing> wait_pairing(std::size_t count = 1, std::chrono::milliseconds timeout = 20s) const;
  // A phone's claim of a pairing id (issued or not), and the relay ending a
  // pairing, as the relay passes them to the daemon.
  void claim_pairing(std::string_view pairing_id, std::string_view device_name);
  void expire_pairing(std::string_view pairing_id, std::string_view reason);

  // To every connected daemon.
  void inject_text(std::string text);
  void inject_binary(std::string bytes);
  void inject_envelope(const Json& envelope) { inject_text(envelope.dump()); }
  // Silent: nothing more is read from the daemons, so their pings get no
  // pong and their frames stay unread; phones' frames are not passed on.
  void set_silent(bool silent);
  // Only the daemons' frames stay unread (their writes back up into the
  // sockets); phones' frames and their ends still reach the daemons.
  void hold_daemon_frames(bool hold);
  // The next phone that connects gets this id, as a relay may hand an ended
  // connection's id to a new one.
  void give_next_phone_id(std::string client_id);
  // Whether a phone holds the id now.
  bool has_phone(const std::string& client_id) const;
  // A close frame (1000) to every daemon, or the TCP connection reset.
  void close_daemons();
  void reset_daemons();

  struct Peer;

 private:
  friend struct RelayInternals;
  boost::asio::io_context context_;
  StandinOptions options_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<Peer>> daemons_;  // daemon id -> its latest connection
  std::map<std::string, std::shared_ptr<Peer>> phones_;   // client id -> phone
  std::vector<Json> envelopes_;
  std::vector<StandinPairing> pairings_;
  std::size_t pairings_opened_ = 0;
  std::vector<std::string> daemon_targets_;
  std::vector<std::chrono::steady_clock::time_point> pings_;
  int daemon_connections_ = 0;
  int open_daemons_ = 0;
  int phones_ended_ = 0;
  std::uint64_t next_client_ = 0;
  std::optional<std::string> next_phone_id_;
  bool silent_ = false;
};

// A self-signed certificate and key made with the openssl command for the
// given subject alternative names ("DNS:localhost", "IP:127.0.0.1").
TlsFiles make_self_signed_certificate(const std::filesystem::path& folder, const std::vector<std::string>& names);

}  // namespace qv::relay::testing
