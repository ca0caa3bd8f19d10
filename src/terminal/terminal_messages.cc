#include "terminal/terminal_messages.h"

#include "core/base64.h"
#include "core/bytes.h"
#include "core/log.h"
#include "outbound/daemon_message.h"
#include "protocol/daemon_message.h"

namespace qv::terminal {
namespace {

json::Json tagged(std::string_view t) {
  json::Json out = json::Json::object();
  out["t"] = t;
  return out;
}

}  // namespace

json::Json terminal_started_json(std::string_view session_id, const protocol::TerminalInfo& info) {
  return protocol::serialize_daemon_to_client(protocol::to_client::TerminalStarted{std::string(session_id), info, {}});
}

json::Json attach_started_json(std::string_view session_id, const protocol::TerminalInfo& info,
                               std::optional<std::uint64_t> replay_from_seq) {
  json::Json out = terminal_started_json(session_id, info);
  out["replay_from_seq"] = replay_from_seq ? json::Json(*replay_from_seq) : json::Json(nullptr);
  return out;
}

json::Json terminal_output_json(std::string_view session_id, std::uint64_t seq, std::string_view bytes,
                                std::optional<std::uint64_t> dropped_before_seq) {
  json::Json out = tagged("terminal_output");
  out["session_id"] = session_id;
  out["seq"] = seq;
  out["data"] = core::base64_encode(core::as_bytes(bytes));
  out["enc"] = "base64";
  if (dropped_before_seq) out["dropped_before_seq"] = *dropped_before_seq;
  return out;
}

json::Json terminal_exit_json(std::string_view session_id, std::uint64_t seq, std::optional<std::int32_t> exit_code,
                              const std::optional<std::string>& signal) {
  json::Json out = tagged("terminal_exit");
  out["session_id"] = session_id;
  out["seq"] = seq;
  if (exit_code) out["exit_code"] = *exit_code;
  if (signal) out["signal"] = *signal;
  return out;
}

json::Json already_exited_json(std::string_view session_id, std::optional<std::int32_t> exit_code) {
  json::Json out = tagged("terminal_exit");
  out["session_id"] = session_id;
  out["seq"] = 0;
  out["exit_code"] = exit_code ? json::Json(*exit_code) : json::Json(nullptr);
  out["reason"] = "already_exited";
  return out;
}

json::Json terminal_stopped_json(std::string_view session_id) {
  json::Json out = tagged("terminal_exit");
  out["session_id"] = session_id;
  out["seq"] = 0;
  out["reason"] = "stopped";
  return out;
}

json::Json terminal_sessions_json(const std::vector<protocol::TerminalInfo>& list) {
  return protocol::serialize_daemon_to_client(protocol::to_client::TerminalSessions{list});
}

json::Json terminal_launch_options_json(const std::vector<protocol::TerminalLaunchOption>& options) {
  return protocol::serialize_daemon_to_client(protocol::to_client::TerminalLaunchOptions{options});
}

void send_terminal_error(outbound::RelayOutbound& sink, const outbound::ClientConnection& client,
                         std::optional<std::string_view> session_id, std::string_view code, std::string_view message) {
  json::Json out = tagged("terminal_error");
  out["code"] = code;
  out["message"] = message;
  if (session_id) out["session_id"] = *session_id;
  outbound::send_daemon_message(sink, client, std::move(out));
  core::log::warn(kLogTarget, "terminal error", {{"code", code}});
}

}  // namespace qv::terminal
