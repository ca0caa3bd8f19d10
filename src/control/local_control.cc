#include "control/local_control.h"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/sleep.h"
#include "control/control_endpoint.h"
#include "control/e2ee_commands.h"
#include "control/messages.h"
#include "control/status_event.h"
#include "core/log.h"
#include "core/time.h"

namespace qv::control {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
namespace we = protocol::wire_event;

constexpr EndpointTexts kLocalEndpointTexts{
    .bind_failed = "could not bind pairing control endpoint; `quillvane pair --local` unavailable",
    .listening = "local pairing control endpoint listening",
    .accept_failed = "local pairing control endpoint accept failed",
};

// Stops watching the code however the conversation ends; the code itself
// stays claimable until its own lifetime runs out.
class CodeWatch {
 public:
  CodeWatch(pairing::LocalPairingCodes& codes, std::string code)
      : codes_(codes), code_(std::move(code)), claims_(pairing::watch_local_pairing_code(codes_, code_)) {}
  ~CodeWatch() { pairing::unwatch_local_pairing_code(codes_, code_); }
  CodeWatch(const CodeWatch&) = delete;
  CodeWatch& operator=(const CodeWatch&) = delete;
  async::Receiver<pairing::LocalPairingClaimed>& claims() { return claims_; }

 private:
  pairing::LocalPairingCodes& codes_;
  std::string code_;
  async::Receiver<pairing::LocalPairingClaimed> claims_;
};

async::Task<void> pair_on_local_network(ControlConnection& connection, const LocalControlContext& context) {
  auto code = pairing::begin_local_pairing(*context.codes);
  if (!code) {
    core::log::warn(kControlLogTarget, "local begin failed",
                    {{"error", std::string(pairing::local_pairing_error_text(code.error()))}});
    co_await connection.write_error("code_alloc");
    co_return;
  }
  // Watched before the code is shown, so no claim can come unheard.
  CodeWatch watch(*context.codes, *code);
  // Events are made apart: g++ 12 mis-destroys a braced temporary whose full
  // expression holds a co_await.
  protocol::WireEvent pending = we::Pending{*code, local_pairing_expiry_text(), context.lan_addr, std::nullopt};
  if (!co_await connection.write_event(std::move(pending))) co_return;
  // A claim, the tool's own line or end, or the wait running out.
  auto outcome = co_await (watch.claims().recv() || connection.read_line() || async::sleep_for(context.pairing_wait));
  if (outcome.index() == 0) {
    auto& claimed = std::get<0>(outcome);
    if (!claimed) co_return;
    protocol::WireEvent accepted = we::Accepted{claimed->device_name, claimed->machine_name};
    co_await connection.write_event(std::move(accepted));
  } else if (outcome.index() == 2) {
    protocol::WireEvent expired = we::Expired{"ttl"};
    co_await connection.write_event(std::move(expired));
  }
}

}  // namespace

std::string local_pairing_expiry_text(std::chrono::system_clock::time_point now) {
  const auto expiry = std::chrono::time_point_cast<std::chrono::nanoseconds>(now) + std::chrono::seconds(120);
  const std::string text = core::format_rfc3339(expiry);
  return text == core::kEpochRfc3339 ? std::string("in ~2 min") : text;
}

async::Task<void> serve_local_control_connection(tcp::socket socket, SharedToken token,
                                                 std::shared_ptr<const LocalControlContext> context) {
  ControlConnection connection(std::move(socket));
  auto line = co_await receive_control_request(connection, *token, context->auth_limit);
  if (!line) co_return;
  // Anything that is not one of the other commands is a pairing.
  auto request = parse_control_request(*line);
  const std::string cmd = request ? request->cmd : std::string();
  if (cmd == "status") {
    co_await connection.write_event(status_event(*context->status));
  } else if (cmd == "shutdown") {
    co_await acknowledge_shutdown(connection, context->request_stop);
  } else if (is_e2ee_command(cmd)) {
    co_await handle_e2ee_cmd(cmd, connection, context->e2ee, context->e2ee_ceremony_wait);
  } else {
    co_await pair_on_local_network(connection, *context);
  }
}

async::Task<void> run_local_control_endpoint(LocalControlContext context) {
  auto shared = std::make_shared<const LocalControlContext>(std::move(context));
  ConnectionTask serve = [shared](tcp::socket socket, SharedToken token) {
    return serve_local_control_connection(std::move(socket), std::move(token), shared);
  };
  co_await run_control_endpoint(shared->metadata_path, kLocalEndpointTexts, std::move(serve));
}

}  // namespace qv::control
