#include "json/codec.h"

#include <cstdio>

#include "json/float_text.h"

namespace qv::json {

namespace {

// A text as error messages quote it: in double quotes, with \" \\ \n \r \t \0
// and \u{..} for other control characters.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (ch < 0x20 || ch == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", ch);
          out += buf;
        } else {
          out.push_back(static_cast<char>(ch));
        }
    }
  }
  out.push_back('"');
  return out;
}

bool is_container(const Val& v) { return v.kind() == Kind::Array || v.kind() == Kind::Object; }

Json to_json_node(const TextDoc& d, uint32_t index) {
  const TextNode& n = d.nodes[index];
  switch (n.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return n.boolean;
    case Kind::Uint: return n.uint;
    case Kind::Int: return n.sint;
    case Kind::Float: return n.real;
    case Kind::String: return std::string(d.string(n));
    case Kind::Array: {
      Json a = Json::array();
      auto& arr = a.get_ref<Json::array_t&>();
      arr.reserve(n.kids.count);
      for (uint32_t i = 0; i < n.kids.count; ++i) arr.push_back(to_json_node(d, d.links[n.kids.first + i]));
      return a;
    }
    case Kind::Object: {
      Json o = Json::object();
      for (uint32_t i = 0; i < n.kids.count; ++i) {
        const TextNode& k = d.nodes[d.links[n.kids.first + 2 * i]];
        o[std::string(d.string(k))] = to_json_node(d, d.links[n.kids.first + 2 * i + 1]);
      }
      return o;
    }
  }
  return nullptr;
}

}  // namespace

Json Val::to_json() const {
  if (doc_) return to_json_node(*doc_, node_);
  return *json_;
}

bool Ctx::fail_at_offset(const Val& v, size_t offset, std::string message) {
  error = ReadError{std::move(message), {}, {}};
  if (v.in_text()) error.position = position_at(v.doc()->text, fixed_offset ? *fixed_offset : offset);
  return false;
}

bool Ctx::fail(const Val& v, bool at_end, std::string message) {
  return fail_at_offset(v, at_end ? v.end() : v.begin(), std::move(message));
}

std::string describe(const Val& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::Uint: return "integer `" + std::to_string(v.uint()) + "`";
    case Kind::Int: return "integer `" + std::to_string(v.sint()) + "`";
    case Kind::Float: return "floating point `" + plain_float_text(v.real()) + "`";
    case Kind::String: return "string " + quoted(v.str());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

std::string one_of(const std::string_view* names, size_t count) {
  if (count == 0) return "there are no variants";
  // Appended piece by piece: g++ 12 at -O3 warns wrongly of a bound overflow
  // in a literal + std::string.
  if (count <= 2) {
    std::string out = "`";
    out += names[0];
    out += "`";
    if (count == 1) return out;
    out += " or `";
    out += names[1];
    out += "`";
    return out;
  }
  std::string out = "one of ";
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

std::string struct_expecting(std::string_view name) {
  std::string out = "struct ";
  out += name;
  return out;
}

// A scalar is reported where it ends; an array or object where it starts.
bool invalid_type(Ctx& c, const Val& v, std::string_view expected) {
  return c.fail(v, !is_container(v), "invalid type: " + describe(v) + ", expected " + std::string(expected));
}

bool invalid_value(Ctx& c, const Val& v, std::string_view expected) {
  return c.fail(v, !is_container(v), "invalid value: " + describe(v) + ", expected " + std::string(expected));
}

bool unknown_variant(Ctx& c, const Val& v, std::string_view name, const std::string_view* names, size_t count) {
  return c.fail(v, true, "unknown variant `" + std::string(name) + "`, expected " + one_of(names, count));
}

void prepend_key(ReadError& e, std::string_view key) {
  std::string p(key);
  if (!e.path.empty()) {
    if (e.path[0] != '[') p.push_back('.');
    p += e.path;
  }
  e.path = std::move(p);
}

void prepend_index(ReadError& e, size_t index) {
  std::string p = "[";
  p += std::to_string(index);
  p += ']';
  if (!e.path.empty()) {
    if (e.path[0] != '[') p.push_back('.');
    p += e.path;
  }
  e.path = std::move(p);
}

}  // namespace qv::json
