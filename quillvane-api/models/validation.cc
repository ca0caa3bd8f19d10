#include "quillvane-api/models/validation.h"

#include <cstdio>

#include "core/quoted.h"
#include "json/writer.h"

namespace qv::api {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '\r'; }

// The states of a tag once it has been opened; it is emitted only when a
// ">" is reached outside a quoted attribute value.
enum class TagState {
  Name,
  BeforeAttrName,
  AttrName,
  AfterAttrName,
  BeforeValue,
  DoubleQuoted,
  SingleQuoted,
  Unquoted,
  AfterQuoted,
  SelfClosing
};

// Runs a tag from just after its first name character; returns the offset
// after the ">" that emits it, or npos when the text ends inside the tag.
size_t scan_tag(std::string_view s, size_t i) {
  TagState st = TagState::Name;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    switch (st) {
      case TagState::Name:
        if (is_blank(c))
          st = TagState::BeforeAttrName;
        else if (c == '/')
          st = TagState::SelfClosing;
        else if (c == '>')
          return i + 1;
        break;
      case TagState::BeforeAttrName:
        if (is_blank(c)) break;
        if (c == '/' || c == '>') {
          st = TagState::AfterAttrName;
          --i;
        } else
          st = TagState::AttrName;  // "=" here starts a name
        break;
      case TagState::AttrName:
        if (is_blank(c) || c == '/' || c == '>') {
          st = TagState::AfterAttrName;
          --i;
        } else if (c == '=')
          st = TagState::BeforeValue;
        break;
      case TagState::AfterAttrName:
        if (is_blank(c)) break;
        if (c == '/')
          st = TagState::SelfClosing;
        else if (c == '=')
          st = TagState::BeforeValue;
        else if (c == '>')
          return i + 1;
        else
          st = TagState::AttrName;
        break;
      case TagState::BeforeValue:
        if (is_blank(c)) break;
        if (c == '"')
          st = TagState::DoubleQuoted;
        else if (c == '\'')
          st = TagState::SingleQuoted;
        else if (c == '>')
          return i + 1;
        else {
          st = TagState::Unquoted;
          --i;
        }
        break;
      case TagState::DoubleQuoted:
        if (c == '"') st = TagState::AfterQuoted;
        break;
      case TagState::SingleQuoted:
        if (c == '\'') st = TagState::AfterQuoted;
        break;
      case TagState::Unquoted:
        if (is_blank(c))
          st = TagState::BeforeAttrName;
        else if (c == '>')
          return i + 1;
        break;
      case TagState::AfterQuoted:
        if (is_blank(c))
          st = TagState::BeforeAttrName;
        else if (c == '/')
          st = TagState::SelfClosing;
        else if (c == '>')
          return i + 1;
        else {
          st = TagState::BeforeAttrName;
          --i;
        }
        break;
      case TagState::SelfClosing:
        if (c == '>') return i + 1;
        st = TagState::BeforeAttrName;
        --i;
        break;
    }
  }
  return std::string_view::npos;
}

}  // namespace

bool contains_html(std::string_view s) {
  // A NUL is a token of its own in data and counts wherever it stands.
  if (s.find('\0') != std::string_view::npos) return true;
  size_t i = 0;
  while (true) {
    i = s.find('<', i);
    if (i == std::string_view::npos || i + 1 >= s.size()) return false;
    const char c = s[i + 1];
    // "<!" opens a comment, DOCTYPE or bogus comment and "<?" a bogus
    // comment; each is emitted even when the text ends first.
    if (c == '!' || c == '?') return true;
    if (is_ascii_alpha(c)) {
      // A tag that never closes is never emitted, and nothing after it is
      // read outside it: the rest of the text is inside the tag.
      return scan_tag(s, i + 2) != std::string_view::npos;
    }
    if (c == '/') {
      if (i + 2 >= s.size()) return false;  // "</" at the end: characters
      const char d = s[i + 2];
      if (is_ascii_alpha(d)) return scan_tag(s, i + 3) != std::string_view::npos;
      if (d == '>') {  // "</>": dropped
        i += 3;
        continue;
      }
      return true;  // "</ x>": a bogus comment
    }
    ++i;  // "<" as a character; the next byte is read again in data
  }
}

ValidationError xss_error(json::Json value) {
  ValidationError e;
  e.code = "xss detected";
  e.params.emplace_back("value", std::move(value));
  return e;
}

std::optional<ValidationError> check_xss_map(const std::map<std::string, std::string>& map) {
  for (const auto& [k, v] : map) {
    if (contains_html(k)) return xss_error(json::Json(map));
  }
  for (const auto& [k, v] : map) {
    if (contains_html(v)) return xss_error(json::Json(map));
  }
  return std::nullopt;
}

namespace {

void check_text(ValidationReport& r, std::string_view name, const std::string& text) {
  if (contains_html(text)) r.entries.push_back({std::string(name), {xss_error(text)}, {}});
}
void check_text(ValidationReport& r, std::string_view name, const std::optional<std::string>& text) {
  if (text) check_text(r, name, *text);
}

ValidationReport under_body(ValidationReport inner) {
  ValidationReport r;
  if (!inner.empty()) r.entries.push_back({"body", {}, std::move(inner.entries)});
  return r;
}

void write_entry(std::string& out, const std::string& path, const ValidationReport::Entry& e) {
  if (!e.nested.empty()) {
    for (const auto& child : e.nested) write_entry(out, path + "." + child.name, child);
    return;
  }
  out += path;
  out += ": ";
  for (size_t i = 0; i < e.errors.size(); ++i) {
    const ValidationError& err = e.errors[i];
    if (i) out += ", ";
    if (err.message) {
      out += *err.message;
      continue;
    }
    out += "Validation error: ";
    out += err.code;
    out += " [{";
    for (size_t p = 0; p < err.params.size(); ++p) {
      if (p) out += ", ";
      out += core::debug_quoted(err.params[p].first);
      out += ": ";
      out += debug_json(err.params[p].second);
    }
    out += "}]";
  }
}

}  // namespace

ValidationReport validate_create_session_request(const CreateSessionRequest& body) {
  ValidationReport r;
  check_text(r, "agent_id", body.agent_id);
  check_text(r, "cwd", body.cwd);
  check_text(r, "launch_mode", body.launch_mode);
  check_text(r, "initial_model", body.initial_model);
  check_text(r, "initial_mode_id", body.initial_mode_id);
  if (body.initial_config_values) {
    if (auto e = check_xss_map(*body.initial_config_values)) r.entries.push_back({"initial_config_values", {*e}, {}});
  }
  return r;
}

ValidationReport validate_set_model_option_order_request(const SetModelOptionOrderRequest& body) {
  ValidationReport r;
  check_text(r, "scope", body.scope);
  check_text(r, "session_id", body.session_id);
  check_text(r, "config_id", body.config_id);
  for (const auto& v : body.values) {
    if (contains_html(v)) {
      r.entries.push_back({"values", {xss_error(json::Json(body.values))}, {}});
      break;
    }
  }
  return r;
}

ValidationReport validate_create_session_body(const CreateSessionRequest& body) {
  return under_body(validate_create_session_request(body));
}

ValidationReport validate_set_model_option_order_body(const SetModelOptionOrderRequest& body) {
  return under_body(validate_set_model_option_order_request(body));
}

ValidationReport validate_cancel_session_body(const std::optional<CancelSessionRequest>&) { return {}; }

std::string ValidationReport::text() const {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += '\n';
    write_entry(out, entries[i].name, entries[i]);
  }
  return out;
}

std::expected<std::string, std::string> convert_header_value_to_string(std::string_view value) {
  bool ok = true;
  for (unsigned char c : value) ok = ok && (c == '\t' || (c >= 0x20 && c <= 0x7E));
  if (ok) return std::string(value);
  std::string shown = "\"";
  for (unsigned char c : value) {
    if (c == '"') {
      shown += "\\\"";
    } else if (c == '\t' || (c >= 0x20 && c <= 0x7E)) {
      shown += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%x", c);
      shown += buf;
    }
  }
  shown += '"';
  return std::unexpected("Unable to convert header " + shown + " to failed to convert header to a str");
}

std::string debug_json(const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::null:
      return "Null";
    case json::Json::value_t::boolean:
      return v.get<bool>() ? "Bool(true)" : "Bool(false)";
    case json::Json::value_t::string:
      return "String(" + core::debug_quoted(v.get_ref<const std::string&>()) + ")";
    case json::Json::value_t::array: {
      std::string out = "Array [";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        out += debug_json(e);
      }
      return out + "]";
    }
    case json::Json::value_t::object: {
      std::string out = "Object {";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += core::debug_quoted(k) + ": " + debug_json(e);
      }
      return out + "}";
    }
    default:
      return "Number(" + json::dump(v) + ")";
  }
}

}  // namespace qv::api
