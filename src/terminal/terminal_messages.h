// The messages the terminals send to one client, with their keys in wire
// order, and the one way a failed terminal request is answered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "outbound/client_connection.h"
#include "outbound/relay_outbound.h"
#include "protocol/terminal_types.h"

namespace qv::terminal {

// Every log event of the terminals has this target.
inline constexpr std::string_view kLogTarget = "quillvane::terminal";

// {"t":"terminal_started","session_id","session"}; an attach reply adds
// "replay_from_seq" (null when the client gave none).
json::Json terminal_started_json(std::string_view session_id, const protocol::TerminalInfo& info);
json::Json attach_started_json(std::string_view session_id, const protocol::TerminalInfo& info,
                               std::optional<std::uint64_t> replay_from_seq);

// {"t":"terminal_output","session_id","seq","data","enc":"base64"[,"dropped_before_seq"]}
// with `bytes` in standard padded base64.
json::Json terminal_output_json(std::string_view session_id, std::uint64_t seq, std::string_view bytes,
                                std::optional<std::uint64_t> dropped_before_seq);

// The pump's exit: {"t":"terminal_exit","session_id","seq"[,"exit_code"][,"signal"]}.
json::Json terminal_exit_json(std::string_view session_id, std::uint64_t seq, std::optional<std::int32_t> exit_code,
                              const std::optional<std::string>& signal);
// An attach to a finished terminal: {..., "seq":0, "exit_code" (or null), "reason":"already_exited"}.
json::Json already_exited_json(std::string_view session_id, std::optional<std::int32_t> exit_code);
// A stop's reply: {"t":"terminal_exit","session_id","seq":0,"reason":"stopped"}.
json::Json terminal_stopped_json(std::string_view session_id);

json::Json terminal_sessions_json(const std::vector<protocol::TerminalInfo>& list);
json::Json terminal_launch_options_json(const std::vector<protocol::TerminalLaunchOption>& options);

// Sends {"t":"terminal_error","code","message"[,"session_id"]} to the client
// and logs WARN "terminal error" with the code.
void send_terminal_error(outbound::RelayOutbound& sink, const outbound::ClientConnection& client,
                         std::optional<std::string_view> session_id, std::string_view code, std::string_view message);

}  // namespace qv::terminal
