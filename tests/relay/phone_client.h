// A phone for tests and benchmarks: one WebSocket connection to the stand-in
// relay's phone endpoint, plaintext JSON messages both ways. Received
// messages queue up for next(), or go to a callback when one is given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

namespace qv::relay::testing {

struct PhoneMessage {
  enum class Kind { Text, Binary, Closed } kind = Kind::Text;
  std::string data;           // the text or the bytes
  std::uint16_t close_code = 0;  // Closed: the relay's close code and reason
  std::string close_reason;
};

class PhoneClient {
 public:
  using Callback = std::function<void(const PhoneMessage&)>;

  // Connects (blocking) to ws://127.0.0.1:port/ws/client?daemon_id=...; the
  // connection runs on `context`, which the caller runs on its own threads.
  PhoneClient(boost::asio::io_context& context, std::uint16_t port, const std::string& daemon_id,
              Callback on_message = {});
  ~PhoneClient();
  PhoneClient(const PhoneClient&) = delete;
  PhoneClient& operator=(const PhoneClient&) = delete;

  void send(const nlohmann::ordered_json& message);
  void send_text(std::string text);
  // The next message; none after the timeout.
  std::optional<PhoneMessage> next(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The next text message that parses as JSON with "t" equal to `tag`,
  // skipping others; none after the timeout or at the close.
  std::optional<nlohmann::ordered_json> next_tagged(std::string_view tag,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::relay::testing
