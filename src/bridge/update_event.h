// The events that an agent's session updates become: streamed text as
// "chunk" events, tool calls, tool-call updates, plans, and non-text message
// content as "content_block" events.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "acp/protocol.h"
#include "json/json.h"

namespace qv::bridge {

// kind is the update's "sessionUpdate", update its object as sent.
//   agent_message_chunk  text: {"t":"chunk","session_id","kind":"text","data"};
//                        other content: the content_block message (or none)
//   agent_thought_chunk  text: {"t":"chunk",...,"kind":"thought",...}; other: none
//   tool_call            {"t","session_id","call_id","name","args"}
//   tool_call_update     {"t","session_id","call_id","status","args"}
//   plan                 {"t","session_id","entries"}
//   anything else        none
// "args" is the raw input as sent, null when there is none; a missing status is "".
std::optional<json::Json> session_update_to_event(std::string_view session_id, std::string_view kind,
                                                  const json::Json& update);
inline std::optional<json::Json> session_update_to_event(std::string_view session_id,
                                                         const acp::SessionNotification& notification) {
  return session_update_to_event(session_id, notification.kind, notification.update);
}

// {"t":"chunk","session_id","kind","data"}: one piece of streamed text.
json::Json chunk_event(std::string_view session_id, std::string_view kind, std::string data);

// The value's member `key`; null when it is missing or the value is not an
// object.
const json::Json& member_or_null(const json::Json& value, const char* key);

// The value's text member `key`; "" when it is missing or not text, or the
// value is not an object.
std::string json_string_field(const json::Json& value, std::string_view key);

}  // namespace qv::bridge
