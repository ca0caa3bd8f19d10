#include "relay/phone_client.h"

#include <future>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "relay/standin_streams.h"

namespace qv::relay::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using streams::kNoThrow;

}  // namespace

struct PhoneClient::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::io_context& context) : ws(asio::make_strand(context)) {}

  websocket::stream<beast::tcp_stream> ws;
  Callback on_message;
  std::deque<std::string> outgoing;
  bool writing = false;

  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<PhoneMessage> inbox;

  void deliver(PhoneMessage message) {
    if (on_message) {
      on_message(message);
      return;
    }
    std::lock_guard lock(mutex);
    inbox.push_back(std::move(message));
    arrived.notify_all();
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await streams::read(self->ws, buffer);
      if (ec) {
        PhoneMessage closed{PhoneMessage::Kind::Closed};
        closed.close_code = self->ws.reason().code;
        closed.close_reason = std::string(self->ws.reason().reason.c_str());
        self->deliver(std::move(closed));
        co_return;
      }
      self->deliver(PhoneMessage{self->ws.got_text() ? PhoneMessage::Kind::Text : PhoneMessage::Kind::Binary,
                                 beast::buffers_to_string(buffer.data())});
    }
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Impl> self) {
    while (!self->outgoing.empty()) {
      std::string text = std::move(self->outgoing.front());
      self->outgoing.pop_front();
      auto [ec, n] = co_await streams::write(self->ws, asio::buffer(text));
      if (ec) break;
    }
    self->writing = false;
  }

  void queue(std::string text) {
    asio::post(ws.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      self->outgoing.push_back(std::move(text));
      if (self->writing) return;
      self->writing = true;
      asio::co_spawn(self->ws.get_executor(), write_loop(self), asio::detached);
    });
  }
};

PhoneClient::PhoneClient(asio::io_context& context, std::uint16_t port, const std::string& daemon_id,
                         Callback on_message)
    : impl_(std::make_shared<Impl>(context)) {
  impl_->on_message = std::move(on_message);
  std::promise<std::string> connected;
  auto connect = [](std::shared_ptr<Impl> self, std::uint16_t port, std::string target,
                    std::promise<std::string>& done) -> asio::awaitable<void> {
    auto& lowest = beast::get_lowest_layer(self->ws);
    auto [ec] = co_await lowest.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kNoThrow);
    if (!ec) {
      lowest.socket().set_option(tcp::no_delay(true));
      std::tie(ec) = co_await streams::handshake(self->ws, "127.0.0.1:" + std::to_string(port), target);
    }
    done.set_value(ec ? ec.message() : std::string());
    if (!ec) co_await Impl::read_loop(self);
  };
  asio::co_spawn(impl_->ws.get_executor(), connect(impl_, port, "/ws/client?daemon_id=" + daemon_id, connected),
                 asio::detached);
  const std::string error = connected.get_future().get();
  if (!error.empty()) throw std::runtime_error("phone could not connect: " + error);
}

PhoneClient::~PhoneClient() {
  asio::post(impl_->ws.get_executor(), [self = impl_] {
    beast::get_lowest_layer(self->ws).close();
  });
}

void PhoneClient::send(const nlohmann::ordered_json& message) { impl_->queue(message.dump()); }
void PhoneClient::send_text(std::string text) { impl_->queue(std::move(text)); }

std::optional<PhoneMessage> PhoneClient::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->arrived.wait_for(lock, timeout, [&] { return !impl_->inbox.empty(); })) return std::nullopt;
  PhoneMessage message = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return message;
}

std::optional<nlohmann::ordered_json> PhoneClient::next_tagged(std::string_view tag,
                                                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto message = next(std::max(left, std::chrono::milliseconds(0)));
    if (!message || message->kind == PhoneMessage::Kind::Closed) return std::nullopt;
    if (message->kind != PhoneMessage::Kind::Text) continue;
    auto json = nlohmann::ordered_json::parse(message->data, nullptr, false);
    if (json.is_object() && json.value("t", "") == tag) return json;
  }
}

void PhoneClient::close() {
  asio::post(impl_->ws.get_executor(), [self = impl_]() -> void {
    asio::co_spawn(
        self->ws.get_executor(),
        [](std::shared_ptr<Impl> s) -> asio::awaitable<void> {
          co_await streams::close(s->ws, websocket::close_code::normal);
        }(self),
        asio::detached);
  });
}

}  // namespace qv::relay::testing
