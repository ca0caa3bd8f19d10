#include "bridge/update_event.h"

#include "acp/agent_surface.h"
#include "outbound/content_block.h"

namespace qv::bridge {

using json::Json;

const Json& member_or_null(const Json& value, const char* key) {
  static const Json null_value;
  auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

json::Json chunk_event(std::string_view session_id, std::string_view kind, std::string data) {
  Json e = Json::object();
  // Every streamed piece makes one: the members go straight in, in one
  // allocation and without looking up keys that cannot be there yet.
  auto& members = e.get_ref<Json::object_t&>();
  members.reserve(4);
  members.emplace_back("t", "chunk");
  members.emplace_back("session_id", session_id);
  members.emplace_back("kind", kind);
  members.emplace_back("data", std::move(data));
  return e;
}

std::string json_string_field(const json::Json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<json::Json> session_update_to_event(std::string_view session_id, std::string_view kind,
                                                  const json::Json& update) {
  if (!update.is_object()) return std::nullopt;
  if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
    const Json& content = member_or_null(update, "content");
    if (auto text = acp::text_of_content_block(content)) {
      return chunk_event(session_id, kind == "agent_message_chunk" ? "text" : "thought", std::move(*text));
    }
    if (kind == "agent_thought_chunk") return std::nullopt;
    return outbound::content_block_message(session_id, content);
  }
  if (kind == "tool_call") {
    Json e = Json::object();
    e["t"] = "tool_call";
    e["session_id"] = std::string(session_id);
    e["call_id"] = json_string_field(update, "toolCallId");
    e["name"] = json_string_field(update, "title");
    e["args"] = member_or_null(update, "rawInput");
    return e;
  }
  if (kind == "tool_call_update") {
    Json e = Json::object();
    e["t"] = "tool_call_update";
    e["session_id"] = std::string(session_id);
    e["call_id"] = json_string_field(update, "toolCallId");
    e["status"] = json_string_field(update, "status");
    e["args"] = member_or_null(update, "rawInput");
    return e;
  }
  if (kind == "plan") {
    Json e = Json::object();
    e["t"] = "plan";
    e["session_id"] = std::string(session_id);
    e["entries"] = acp::plan_entries_to_json(acp::read_plan_entries(member_or_null(update, "entries")));
    return e;
  }
  return std::nullopt;
}

}  // namespace qv::bridge
