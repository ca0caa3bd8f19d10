#include "relay/standin_relay.h"

#include <cstdlib>
#include <ctime>
#include <deque>
#include <stdexcept>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/form_urlencoded.h"
#include "relay/standin_streams.h"

namespace qv::relay::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using streams::TcpStream;
using streams::kNoThrow;

// The last value of `name` in the target's query.
std::optional<std::string> query_value(std::string_view target, std::string_view name) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::optional<std::string> found;
  for (auto& [key, value] : net::parse_form_urlencoded(target.substr(question + 1))) {
    if (key == name) found = std::move(value);
  }
  return found;
}

std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

// The "target_client_id" of a binary history frame's metadata.
std::optional<std::string> frame_target(std::string_view frame) {
  if (frame.size() < 9 || frame.substr(0, 4) != "QVH1") return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(frame[i])); };
  const std::uint32_t length = byte(5) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8);
  if (frame.size() < 9 + std::size_t{length}) return std::nullopt;
  const Json metadata = Json::parse(frame.substr(9, length), nullptr, false);
  if (!metadata.is_object() || !metadata.contains("target_client_id") || !metadata["target_client_id"].is_string()) {
    return std::nullopt;
  }
  return metadata["target_client_id"].get<std::string>();
}

}  // namespace

struct StandinRelay::Peer {
  virtual ~Peer() = default;
  virtual void send(bool text, std::string data) = 0;
  virtual void close(std::uint16_t code, std::string reason) = 0;
  virtual void reset() = 0;
  virtual void silence(bool silent) = 0;
};

namespace {

// One WebSocket connection; writes are queued and written one at a time on
// the connection's strand.
template <class Next>
class WsPeer final : public StandinRelay::Peer, public std::enable_shared_from_this<WsPeer<Next>> {
 public:
  explicit WsPeer(websocket::stream<Next> ws) : ws_(std::move(ws)) {}

  websocket::stream<Next>& ws() { return ws_; }

  void send(bool text, std::string data) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), text, data = std::move(data)]() mutable {
      self->queue_.push_back(Out{false, text, 0, std::move(data)});
      self->kick();
    });
  }
  void close(std::uint16_t code, std::string reason) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), code, reason = std::move(reason)]() mutable {
      self->queue_.push_back(Out{true, true, code, std::move(reason)});
      self->kick();
    });
  }
  void reset() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      // A held read waits for its release, not on the socket.
      streams::tcp_of(self->ws_).hold(false);
      auto& socket = beast::get_lowest_layer(self->ws_).socket();
      boost::system::error_code ignored;
      socket.set_option(tcp::socket::linger(true, 0), ignored);
      socket.close(ignored);
    });
  }
  void silence(bool silent) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), silent] {
      streams::tcp_of(self->ws_).hold(silent);
    });
  }

 private:
  struct Out {
    bool close = false;
    bool text = true;
    std::uint16_t code = 0;
    std::string data;
  };

  void kick() {
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(ws_.get_executor(), write_all(this->shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> write_all(std::shared_ptr<WsPeer> self) {
    while (!self->queue_.empty()) {
      Out out = std::move(self->queue_.front());
      self->queue_.pop_front();
      if (out.close) {
        co_await streams::close(self->ws_, websocket::close_reason(static_cast<websocket::close_code>(out.code), out.data));
        self->queue_.clear();
        break;
      }
      self->ws_.text(out.text);
      auto [ec, n] = co_await streams::write(self->ws_, asio::buffer(out.data));
      if (ec) {
        self->queue_.clear();
        break;
      }
    }
    self->writing_ = false;
  }

  websocket::stream<Next> ws_;
  std::deque<Out> queue_;
  bool writing_ = false;
};

}  // namespace

struct RelayInternals {
  using Lock = std::unique_lock<std::mutex>;

  static void on_daemon_text(StandinRelay& relay, const std::string& text) {
    if (relay.options_.on_daemon_text) relay.options_.on_daemon_text(text);
    if (!relay.options_.route) return;
    Json envelope = Json::parse(text, nullptr, false);
    if (envelope.is_discarded()) envelope = text;
    std::shared_ptr<StandinRelay::Peer> phone;
    {
      Lock lock(relay.mutex_);
      if (relay.options_.record) {
        relay.envelopes_.push_back(envelope);
        relay.changed_.notify_all();
      }
      if (envelope.is_object() && envelope.contains("target_client_id") && envelope["target_client_id"].is_string()) {
        auto found = relay.phones_.find(envelope["target_client_id"].get<std::string>());
        if (found != relay.phones_.end()) phone = found->second;
      }
    }
    if (relay.options_.answer_pair_begin && envelope.is_object() && envelope.value("type", "") == "pair_begin") {
      open_pairing(relay, envelope);
      return;
    }
    if (!phone) return;
    const std::string type = envelope.value("type", "");
    if (type == "daemon_message" && envelope.contains("payload")) {
      phone->send(true, envelope["payload"].dump());
    } else if (type == "close_client") {
      std::string reason;
      if (envelope.contains("payload") && envelope["payload"].is_object()) {
        reason = envelope["payload"].value("reason", "");
      }
      phone->close(4000, reason);
    }
  }

  // A new pairing for the request: a pairing id and a six-digit code of its
  // own, valid for the asked ttl_s.
  static void open_pairing(StandinRelay& relay, const Json& begin) {
    std::uint64_t ttl_s = 120;
    if (begin.contains("payload") && begin["payload"].is_object()) {
      ttl_s = begin["payload"].value("ttl_s", std::uint64_t{120});
    }
    const std::time_t expiry = std::time(nullptr) + static_cast<std::time_t>(ttl_s);
    std::tm utc{};
    ::gmtime_r(&expiry, &utc);
    char expires_at[32];
    std::strftime(expires_at, sizeof expires_at, "%Y-%m-%dT%H:%M:%SZ", &utc);
    StandinPairing pairing;
    {
      Lock lock(relay.mutex_);
      const std::size_t n = ++relay.pairings_opened_;
      pairing = {begin.value("id", ""), "pairing-" + std::to_string(n), std::to_string(314150 + n), expires_at};
    }
    // Queued to the daemon before a waiting test learns of the pairing, so a
    // claim or expiry the test injects next reaches the daemon after it.
    relay.inject_envelope(Json{{"id", pairing.request_id},
                               {"type", "pair_pending"},
                               {"payload",
                                {{"pairing_id", pairing.pairing_id},
                                 {"code", pairing.code},
                                 {"expires_at", pairing.expires_at}}}});
    Lock lock(relay.mutex_);
    relay.pairings_.push_back(std::move(pairing));
    relay.changed_.notify_all();
  }

  static void on_daemon_binary(StandinRelay& relay, std::string bytes) {
    const auto target = frame_target(bytes);
    if (!target) return;
    std::shared_ptr<StandinRelay::Peer> phone;
    {
      Lock lock(relay.mutex_);
      auto found = relay.phones_.find(*target);
      if (found != relay.phones_.end()) phone = found->second;
    }
    if (phone) phone->send(false, std::move(bytes));
  }

  static void to_daemon(StandinRelay& relay, const std::string& daemon_id, const Json& envelope) {
    std::shared_ptr<StandinRelay::Peer> daemon;
    {
      Lock lock(relay.mutex_);
      auto found = relay.daemons_.find(daemon_id);
      if (found != relay.daemons_.end()) daemon = found->second;
    }
    if (daemon) daemon->send(true, envelope.dump());
  }

  template <class Next>
  static asio::awaitable<void> run_daemon(StandinRelay& relay, std::shared_ptr<WsPeer<Next>> peer,
                                          std::string daemon_id) {
    {
      Lock lock(relay.mutex_);
      relay.daemons_[daemon_id] = peer;
      ++relay.daemon_connections_;
      ++relay.open_daemons_;
      if (relay.silent_) peer->silence(true);
      relay.changed_.notify_all();
    }
    peer->ws().control_callback([&relay](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::ping) return;
      Lock lock(relay.mutex_);
      relay.pings_.push_back(std::chrono::steady_clock::now());
      relay.changed_.notify_all();
    });
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await streams::read(peer->ws(), buffer);
      if (ec) break;
      std::string data = beast::buffers_to_string(buffer.data());
      if (peer->ws().got_text()) {
        on_daemon_text(relay, data);
      } else {
        on_daemon_binary(relay, std::move(data));
      }
    }
    Lock lock(relay.mutex_);
    auto found = relay.daemons_.find(daemon_id);
    if (found != relay.daemons_.end() && found->second == peer) relay.daemons_.erase(found);
    --relay.open_daemons_;
    relay.changed_.notify_all();
  }

  template <class Next>
  static asio::awaitable<void> run_phone(StandinRelay& relay, std::shared_ptr<WsPeer<Next>> peer,
                                         std::string daemon_id) {
    std::string client_id;
    {
      Lock lock(relay.mutex_);
      client_id = relay.next_phone_id_ ? *std::exchange(relay.next_phone_id_, std::nullopt)
                                       : "c-" + std::to_string(++relay.next_client_);
      relay.phones_[client_id] = peer;
      relay.changed_.notify_all();
    }
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await streams::read(peer->ws(), buffer);
      if (ec) break;
      if (!peer->ws().got_text()) continue;
      {
        Lock lock(relay.mutex_);
        if (relay.silent_) continue;
      }
      const std::string text = beast::buffers_to_string(buffer.data());
      Json payload = Json::parse(text, nullptr, false);
      if (payload.is_discarded()) payload = text;
      to_daemon(relay, daemon_id,
                Json{{"type", "client_message"}, {"client_id", client_id}, {"payload", std::move(payload)}});
    }
    {
      Lock lock(relay.mutex_);
      // The id may have been handed on already.
      if (auto found = relay.phones_.find(client_id); found != relay.phones_.end() && found->second == peer) {
        relay.phones_.erase(found);
      }
    }
    to_daemon(relay, daemon_id, Json{{"type", "client_disconnect"}, {"client_id", client_id}});
    Lock lock(relay.mutex_);
    ++relay.phones_ended_;
    relay.changed_.notify_all();
  }

  template <class Next>
  static asio::awaitable<void> refuse(Next& next, const http::request<http::string_body>& request,
                                      http::status status) {
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::content_type, "text/plain");
    response.body() = std::string(http::obsolete_reason(status));
    response.keep_alive(false);
    response.prepare_payload();
    co_await streams::write_response(next, response);
  }

  template <class Next>
  static asio::awaitable<void> serve(StandinRelay& relay, Next next) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [ec, n] = co_await streams::read_request(next, buffer, request);
    if (ec) co_return;
    const std::string target(request.target());
    const std::string path = path_of(target);
    const auto daemon_id = query_value(target, "daemon_id");
    if (path == "/ws/daemon") {
      Lock lock(relay.mutex_);
      relay.daemon_targets_.push_back(target);
      relay.changed_.notify_all();
    }
    if (!websocket::is_upgrade(request)) {
      co_await refuse(next, request, http::status::bad_request);
      co_return;
    }
    if (path == "/ws/daemon" && relay.options_.token && query_value(target, "token") != relay.options_.token) {
      co_await refuse(next, request, http::status::unauthorized);
      co_return;
    }
    if ((path != "/ws/daemon" && path != "/ws/client")) {
      co_await refuse(next, request, http::status::not_found);
      co_return;
    }
    if (!daemon_id) {
      co_await refuse(next, request, http::status::bad_request);
      co_return;
    }
    websocket::stream<Next> ws(std::move(next));
    ws.read_message_max(std::size_t{256} << 20);
    auto [accept_error] = co_await streams::accept(ws, request);
    if (accept_error) co_return;
    auto peer = std::make_shared<WsPeer<Next>>(std::move(ws));
    if (path == "/ws/daemon") {
      co_await run_daemon(relay, std::move(peer), *daemon_id);
    } else {
      co_await run_phone(relay, std::move(peer), *daemon_id);
    }
  }

  static asio::awaitable<void> handle(StandinRelay& relay, tcp::socket socket) {
    TcpStream stream(std::move(socket));
    if (!relay.tls_) {
      co_await serve(relay, std::move(stream));
      co_return;
    }
    ssl::stream<TcpStream> tls(std::move(stream), *relay.tls_);
    auto [ec] = co_await streams::tls_accept(tls);
    if (ec) co_return;
    co_await serve(relay, std::move(tls));
  }

  static asio::awaitable<void> accept_loop(StandinRelay& relay) {
    for (;;) {
      auto [ec, socket] = co_await relay.acceptor_.async_accept(asio::make_strand(relay.context_), kNoThrow);
      if (ec == asio::error::operation_aborted || !relay.acceptor_.is_open()) co_return;
      if (ec) continue;
      socket.set_option(tcp::no_delay(true));
      auto executor = socket.get_executor();
      asio::co_spawn(executor, handle(relay, std::move(socket)), asio::detached);
    }
  }

  static std::vector<std::shared_ptr<StandinRelay::Peer>> daemons(StandinRelay& relay) {
    Lock lock(relay.mutex_);
    std::vector<std::shared_ptr<StandinRelay::Peer>> out;
    for (auto& [id, peer] : relay.daemons_) out.push_back(peer);
    return out;
  }
};

StandinRelay::StandinRelay(StandinOptions options) : options_(std::move(options)), acceptor_(asio::make_strand(context_)) {
  if (options_.tls) {
    tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    tls_->use_certificate_chain_file(options_.tls->certificate.string());
    tls_->use_private_key_file(options_.tls->private_key.string(), asio::ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options_.port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(acceptor_.get_executor(), RelayInternals::accept_loop(*this), asio::detached);
  for (unsigned i = 0; i < std::max(1u, options_.threads); ++i) threads_.emplace_back([this] { context_.run(); });
}

StandinRelay::~StandinRelay() {
  asio::post(acceptor_.get_executor(), [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
  for (auto& peer : RelayInternals::daemons(*this)) peer->reset();
  std::vector<std::shared_ptr<Peer>> phones;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, peer] : phones_) phones.push_back(peer);
  }
  for (auto& peer : phones) peer->reset();
  phones.clear();
  // Give the resets a moment to run before the loop stops.
  asio::post(context_, [this] { context_.stop(); });
  for (auto& thread : threads_) thread.join();
  std::lock_guard lock(mutex_);
  daemons_.clear();
  phones_.clear();
}

std::string StandinRelay::daemon_url() const {
  return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + "/ws/daemon";
}

std::string StandinRelay::phone_url(std::string_view daemon_id) const {
  return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) +
         "/ws/client?daemon_id=" + std::string(daemon_id);
}

int StandinRelay::daemon_connections() const {
  std::lock_guard lock(mutex_);
  return daemon_connections_;
}

bool StandinRelay::wait_daemon_connections(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return daemon_connections_ >= count; });
}

std::vector<std::string> StandinRelay::daemon_targets() const {
  std::lock_guard lock(mutex_);
  return daemon_targets_;
}

int StandinRelay::open_daemons() const {
  std::lock_guard lock(mutex_);
  return open_daemons_;
}

bool StandinRelay::wait_open_daemons(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return open_daemons_ == count; });
}

bool StandinRelay::wait_phones_ended(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return phones_ended_ >= count; });
}

std::vector<Json> StandinRelay::envelopes() const {
  std::lock_guard lock(mutex_);
  return envelopes_;
}

std::optional<Json> StandinRelay::wait_envelope(const std::function<bool(const Json&)>& match,
                                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  std::optional<Json> found;
  changed_.wait_for(lock, timeout, [&] {
    for (const Json& e : envelopes_) {
      if (match(e)) {
        found = e;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::chrono::steady_clock::time_point> StandinRelay::ping_times() const {
  std::lock_guard lock(mutex_);
  return pings_;
}

bool StandinRelay::wait_pings(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return pings_.size() >= count; });
}

std::vector<StandinPairing> StandinRelay::pairings() const {
  std::lock_guard lock(mutex_);
  return pairings_;
}

std::optional<StandinPairing> StandinRelay::wait_pairing(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return pairings_.size() >= count; })) return std::nullopt;
  return pairings_[count - 1];
}

void StandinRelay::claim_pairing(std::string_view pairing_id, std::string_view device_name) {
  inject_envelope(Json{{"type", "pair_claim"},
                       {"payload", {{"pairing_id", std::string(pairing_id)}, {"device_name", std::string(device_name)}}}});
}

void StandinRelay::expire_pairing(std::string_view pairing_id, std::string_view reason) {
  inject_envelope(Json{{"type", "pair_expired"},
                       {"payload", {{"pairing_id", std::string(pairing_id)}, {"reason", std::string(reason)}}}});
}

void StandinRelay::inject_text(std::string text) {
  for (auto& peer : RelayInternals::daemons(*this)) peer->send(true, text);
}

void StandinRelay::inject_binary(std::string bytes) {
  for (auto& peer : RelayInternals::daemons(*this)) peer->send(false, bytes);
}

void StandinRelay::set_silent(bool silent) {
  {
    std::lock_guard lock(mutex_);
    silent_ = silent;
  }
  for (auto& peer : RelayInternals::daemons(*this)) peer->silence(silent);
}

void StandinRelay::hold_daemon_frames(bool hold) {
  for (auto& peer : RelayInternals::daemons(*this)) peer->silence(hold);
}

void StandinRelay::give_next_phone_id(std::string client_id) {
  std::lock_guard lock(mutex_);
  next_phone_id_ = std::move(client_id);
}

bool StandinRelay::has_phone(const std::string& client_id) const {
  std::lock_guard lock(mutex_);
  return phones_.contains(client_id);
}

void StandinRelay::close_daemons() {
  for (auto& peer : RelayInternals::daemons(*this)) peer->close(1000, "");
}

void StandinRelay::reset_daemons() {
  for (auto& peer : RelayInternals::daemons(*this)) peer->reset();
}

TlsFiles make_self_signed_certificate(const std::filesystem::path& folder, const std::vector<std::string>& names) {
  TlsFiles files{folder / "relay-cert.pem", folder / "relay-key.pem"};
  std::string alt;
  for (const auto& name : names) alt += (alt.empty() ? "" : ",") + name;
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                              "-subj /CN=quillvane-test-relay -addext subjectAltName=" + alt +
                              " -keyout '" + files.private_key.string() + "' -out '" + files.certificate.string() +
                              "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
  return files;
}

}  // namespace qv::relay::testing
