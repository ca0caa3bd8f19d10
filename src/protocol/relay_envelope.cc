#include "protocol/relay_envelope.h"

#include <array>

#include "json/text_doc.h"
#include "json/val.h"
#include "json/writer.h"
#include "protocol/relay_envelope_json.h"

namespace qv::protocol {

namespace {

void append_member(std::string& out, std::string_view key, std::string_view value) {
  out += '"';
  out += key;  // member names are plain ASCII
  out += "\":";
  json::append_string(out, value);
}

}  // namespace

std::expected<RelayEnvelope, json::ReadError> parse_relay_envelope(std::string_view text) {
  // Members the envelope does not know are checked and dropped without being
  // built, and only what is kept counts against the nesting budget.
  static constexpr std::array<std::string_view, 6> kMembers = {"id",         "type",    "client_id",
                                                               "target_client_id", "payload", "notify"};
  auto doc = json::parse_doc(text, kMembers);
  if (!doc) return std::unexpected(std::move(doc.error()));
  json::Ctx c{json::Flavor::Text};
  RelayEnvelope out;
  if (!json::read(json::Val(*doc, doc->root), out, c)) return std::unexpected(std::move(c.error));
  return out;
}

void write_notify_hint(const NotifyHint& h, std::string& out) {
  out += "{\"kind\":\"";
  out += notify_kind_name(h.kind);
  out += "\",";
  append_member(out, "session_id", h.session_id);
  out += '}';
}

PayloadSpan write_relay_envelope(const RelayEnvelope& e, std::string& out) {
  PayloadSpan span;
  out += '{';
  if (e.id) {
    append_member(out, "id", *e.id);
    out += ',';
  }
  append_member(out, "type", e.type);
  if (e.client_id) {
    out += ',';
    append_member(out, "client_id", *e.client_id);
  }
  if (e.target_client_id) {
    out += ',';
    append_member(out, "target_client_id", *e.target_client_id);
  }
  if (e.payload) {
    out += ",\"payload\":";
    span.at = out.size();
    json::append(out, *e.payload);
    span.size = out.size() - span.at;
  }
  if (e.notify) {
    out += ",\"notify\":";
    write_notify_hint(*e.notify, out);
  }
  out += '}';
  return span;
}

std::string write_relay_envelope(const RelayEnvelope& e) {
  std::string out;
  write_relay_envelope(e, out);
  return out;
}

std::expected<NotifyKind, json::ReadError> read_notify_kind(std::string_view text) {
  return json::read_text<NotifyKind>(text);
}

std::string_view notify_kind_name(NotifyKind k) { return json::enum_name(k); }

std::optional<NotifyHint> notify_hint_for(const json::Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto t = payload.find("t");
  auto sid = payload.find("session_id");
  if (t == payload.end() || !t->is_string() || sid == payload.end() || !sid->is_string()) return std::nullopt;
  const auto& tag = t->get_ref<const std::string&>();
  NotifyKind kind;
  if (tag == "permission_request") {
    kind = NotifyKind::Permission;
  } else if (tag == "error") {
    kind = NotifyKind::Error;
  } else {
    return std::nullopt;
  }
  return NotifyHint{kind, sid->get<std::string>()};
}

RelayEnvelope daemon_message_envelope(std::string target_client_id, json::Json payload) {
  RelayEnvelope e;
  e.type = std::string(envelope_type::kDaemonMessage);
  e.target_client_id = std::move(target_client_id);
  e.notify = notify_hint_for(payload);
  e.payload = std::move(payload);
  return e;
}

std::expected<RestRequest, json::ReadError> read_rest_request(const json::Json& payload) {
  return json::from_value<RestRequest>(payload);
}

json::Json rest_response_to_json(const RestResponse& r) { return json::to_value(r); }

WrittenRestResponse written_rest_response(const RestResponse& r) {
  return WrittenRestResponse{.status = r.status, .body = {.text = json::dump(r.body)}};
}

void append_rest_response_members(std::string& out, const WrittenRestResponse& r) {
  out.reserve(out.size() + json::written_size(r.body) + 32);
  out += "\"status\":";
  out += std::to_string(r.status);
  out += ",\"body\":";
  json::append_written(out, r.body);
}

}  // namespace qv::protocol

namespace qv::json {

bool Codec<protocol::NotifyKind>::read(const Val& v, protocol::NotifyKind& out, Ctx& c) {
  static constexpr const auto& names = EnumNames<protocol::NotifyKind>::names;
  auto by_name = [&](const Val& at, std::string_view name) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        out = static_cast<protocol::NotifyKind>(i);
        return true;
      }
    }
    return unknown_variant(c, at, name, names.data(), names.size());
  };
  const bool text = c.flavor == Flavor::Text;
  // Syntax-style errors point at the first byte of what was found.
  auto expected_value = [&](const Val& at) { return c.fail_at_offset(at, at.begin() + 1, "expected value"); };
  switch (v.kind()) {
    case Kind::String:
      return by_name(v, v.str());
    case Kind::Object: {
      if (v.size() == 0) return text ? c.fail(v, true, "expected value") : invalid_value(c, v, "map with a single key");
      if (v.size() > 1 && !text) return invalid_value(c, v, "map with a single key");
      if (!by_name(v.key_val(0), v.key(0))) return false;
      Val inner = v.value(0);
      const bool unit = inner.kind() == Kind::Null ||
                        (c.flavor == Flavor::Content && inner.kind() == Kind::Object && inner.size() == 0);
      if (!unit) return invalid_type(c, inner, "unit variant");
      if (v.size() > 1) return c.fail_at_offset(v, inner.end(), "expected value");
      return true;
    }
    default:
      return text ? expected_value(v) : invalid_type(c, v, "string or map");
  }
}

}  // namespace qv::json
