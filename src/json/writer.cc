#include "json/writer.h"

#include <charconv>
#include <cmath>

#include "core/utf8.h"
#include "json/float_text.h"

namespace qv::json {

namespace {

void newline(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent * depth), ' ');
}

void write(std::string& out, const Json& v, int indent, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      char buf[24];
      auto r = v.is_number_unsigned() ? std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>())
                                      : std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_float:
      append_float(out, v.get<double>());
      return;
    case Json::value_t::string:
      append_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      const auto& a = v.get_ref<const Json::array_t&>();
      out.push_back('[');
      if (a.empty()) {
        out.push_back(']');
        return;
      }
      bool first = true;
      for (const Json& e : a) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) newline(out, indent, depth + 1);
        write(out, e, indent, depth + 1);
      }
      if (indent > 0) newline(out, indent, depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      const auto& o = v.get_ref<const Json::object_t&>();
      out.push_back('{');
      if (o.empty()) {
        out.push_back('}');
        return;
      }
      bool first = true;
      for (const auto& [k, e] : o) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) newline(out, indent, depth + 1);
        append_string(out, k);
        out.push_back(':');
        if (indent > 0) out.push_back(' ');
        write(out, e, indent, depth + 1);
      }
      if (indent > 0) newline(out, indent, depth);
      out.push_back('}');
      return;
    }
  }
}

// A string this long makes room for itself before it is written.
constexpr std::size_t kLongString = std::size_t{64} << 10;

}  // namespace

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (s.size() >= kLongString && out.capacity() - out.size() < s.size() + 2) {
    // Room for it and some of what follows at once: growing by doubling
    // would copy a long text again and leave twice its size allocated.
    out.reserve(out.size() + s.size() + s.size() / 8 + 4096);
  }
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len = core::utf8_sequence_length(s.substr(i));
      if (len != 0) {
        i += len;
        continue;
      }
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out += "\xEF\xBF\xBD";  // a byte that is not UTF-8
        }
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void append_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  ShortestDigits d = shortest_digits(value);
  const int e = d.exponent;
  if (e >= -5 && e < 16) {
    if (d.negative) out.push_back('-');
    const std::string& g = d.digits;
    const int n = static_cast<int>(g.size());
    if (e >= 0) {
      if (n <= e + 1) {
        out += g;
        out.append(static_cast<size_t>(e + 1 - n), '0');
        out += ".0";
      } else {
        out.append(g, 0, static_cast<size_t>(e + 1));
        out.push_back('.');
        out.append(g, static_cast<size_t>(e + 1));
      }
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-e - 1), '0');
      out += g;
    }
    return;
  }
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  out.push_back(e < 0 ? '-' : '+');
  out += std::to_string(e < 0 ? -e : e);
}

void append(std::string& out, const Json& value) { write(out, value, 0, 0); }

std::string dump(const Json& value) {
  std::string out;
  write(out, value, 0, 0);
  return out;
}

std::string dump_pretty(const Json& value) {
  std::string out;
  write(out, value, 2, 0);
  return out;
}

}  // namespace qv::json
