#include "local/local_websocket.h"

namespace qv::local {
namespace {

// What a stranger's message counts in at a time: its admission messages
// take one step.
constexpr std::size_t kStrangerStep = std::size_t{1} << 10;

}  // namespace

async::Task<std::tuple<ErrorCode, std::size_t>> websocket_read_some(LocalWebSocket& ws, beast::flat_buffer& buffer,
                                                                    std::size_t limit) {
  return ws.async_read_some(buffer, limit, kNoThrow);
}

async::Task<std::tuple<ErrorCode, std::size_t>> websocket_write(LocalWebSocket& ws, boost::asio::const_buffer data) {
  return ws.async_write(data, kNoThrow);
}

async::Task<std::tuple<ErrorCode>> websocket_close(LocalWebSocket& ws, const websocket::close_reason& reason) {
  return ws.async_close(reason, kNoThrow);
}

std::size_t websocket_frame_remaining(const LocalWebSocket& ws) { return ws.read_size_hint(1); }

void configure_local_websocket(LocalWebSocket& ws, std::size_t limit) {
  ws.read_message_max(limit);
  ws.auto_fragment(false);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kHandshakeLimit;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
}

async::Task<StrangerRead> read_stranger_message(LocalWebSocket& ws, beast::flat_buffer& buffer,
                                                UnauthenticatedSockets::Ticket& stranger, std::size_t limit) {
  for (;;) {
    auto [ec, read] = co_await websocket_read_some(ws, buffer, kStrangerStep);
    if (read > 0 && !stranger.hold(read)) co_return StrangerRead::Ended;
    if (ec) co_return StrangerRead::Ended;
    if (buffer.size() > limit) co_return StrangerRead::TooLarge;
    if (ws.is_message_done()) co_return StrangerRead::Message;
  }
}

}  // namespace qv::local
