#include "net/url.h"

#include <array>
#include <cstddef>
#include <vector>

#include "core/ascii.h"
#include "core/utf8.h"
#include "net/form_urlencoded.h"

namespace qv::net {
namespace {

// Percent-encode sets of the standard, as byte tests.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery: return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
             c == '\\' || c == ']' || c == '|';
  }
  return true;
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

std::string encoded(std::string_view text, EncodeSet set) {
  std::string out;
  append_encoded(out, text, set);
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) { return is_digit(c) ? c - '0' : (core::ascii_lower(c) - 'a' + 10); }

UrlError fail(std::string text) { return UrlError{std::move(text)}; }

// ---- IPv4 ----

// One part of an IPv4 address in decimal, octal ("0" prefix) or hex ("0x");
// values past 2^32 are capped, which every caller refuses anyway.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const int digit = radix == 16 ? (is_hex(c) ? hex_value(c) : -1) : (is_digit(c) ? c - '0' : -1);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > (1ULL << 33)) value = 1ULL << 33;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

bool ends_in_a_number(std::string_view host) {
  const auto parts = split_dots(host);
  const std::string_view last = parts.back();
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  return digits || ipv4_number(last).has_value();
}

std::expected<std::string, UrlError> parse_ipv4(std::string_view host) {
  const auto parts = split_dots(host);
  if (parts.size() > 4) return std::unexpected(fail("invalid IPv4 address"));
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::unexpected(fail("invalid IPv4 address"));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(fail("invalid IPv4 address"));
  }
  const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(fail("invalid IPv4 address"));
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// ---- IPv6 ----

std::expected<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::string_view in) {
  const auto bad = [] { return std::unexpected(fail("invalid IPv6 address")); };
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return bad();
    if (in[p] == ':') {
      if (compress != -1) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < in.size() && is_hex(in[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad();
      p -= length;
      if (piece > 6) return bad();
      int seen = 0;
      while (p < in.size()) {
        if (seen > 0) {
          if (in[p] == '.' && seen < 4) {
            ++p;
          } else {
            return bad();
          }
        }
        if (!is_digit(at(p))) return bad();
        int part = -1;
        while (is_digit(at(p))) {
          const int digit = in[p] - '0';
          if (part == -1) {
            part = digit;
          } else if (part == 0) {
            return bad();
          } else {
            part = part * 10 + digit;
          }
          if (part > 255) return bad();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad();
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (p == in.size()) return bad();
    } else if (p < in.size()) {
      return bad();
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (i == best) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    for (unsigned v = address[i]; piece.empty() || v != 0; v >>= 4) piece.insert(piece.begin(), kHex[v & 0xF]);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- hosts ----

bool forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

std::expected<std::string, UrlError> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::unexpected(fail("invalid IPv6 address"));
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    return serialize_ipv6(*address);
  }
  if (!special) {
    for (char c : input) {
      if (forbidden_host_byte(static_cast<unsigned char>(c))) return std::unexpected(fail("invalid host character"));
    }
    return encoded(input, EncodeSet::C0Control);
  }
  const std::string domain = percent_decode(input);
  if (!core::is_valid_utf8(domain)) return std::unexpected(fail("invalid host encoding"));
  std::string ascii;
  for (char c : domain) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) return std::unexpected(fail("international domain names are not supported"));
    if (b < 0x20 || b == 0x7F || b == '%' || forbidden_host_byte(b)) {
      return std::unexpected(fail("invalid domain character"));
    }
    ascii += core::ascii_lower(c);
  }
  if (ascii.empty()) return std::unexpected(fail("empty host"));
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// ---- paths ----

bool is_single_dot(std::string_view s) { return s == "." || core::ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || core::ascii_iequals(s, ".%2e") || core::ascii_iequals(s, "%2e.") ||
         core::ascii_iequals(s, "%2e%2e");
}

// The serialized path of `text` (which starts with a slash, or is empty).
std::string parse_path(std::string_view text, bool special) {
  const auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  std::vector<std::string> segments;
  if (!text.empty()) {
    std::size_t i = is_slash(text[0]) ? 1 : 0;
    for (;;) {
      std::size_t j = i;
      while (j < text.size() && !is_slash(text[j])) ++j;
      const bool last = j == text.size();
      const std::string_view segment = text.substr(i, j - i);
      if (is_double_dot(segment)) {
        if (!segments.empty()) segments.pop_back();
        if (last) segments.emplace_back();
      } else if (is_single_dot(segment)) {
        if (last) segments.emplace_back();
      } else {
        segments.push_back(encoded(segment, EncodeSet::Path));
      }
      if (last) break;
      i = j + 1;
    }
  } else if (special) {
    segments.emplace_back();
  }
  std::string out;
  for (const std::string& s : segments) out += "/" + s;
  return out;
}

std::string_view strip_controls(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

// Userinfo, host and port of an authority.
std::expected<void, UrlError> parse_authority(std::string_view authority, Url& url, bool special) {
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    const std::size_t colon = credentials.find(':');
    url.username = encoded(credentials.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) url.password = encoded(credentials.substr(colon + 1), EncodeSet::Userinfo);
    authority = authority.substr(at + 1);
    if (authority.empty()) return std::unexpected(fail("missing host"));
  }
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size() && colon == std::string_view::npos; ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) colon = i;
  }
  const std::string_view host_text = authority.substr(0, colon);
  if (host_text.empty()) {
    if (special && url.scheme != "file") return std::unexpected(fail("empty host"));
    if (colon != std::string_view::npos || !url.username.empty() || !url.password.empty()) {
      return std::unexpected(fail("missing host"));
    }
    url.host = "";
    return {};
  }
  auto host = parse_host(host_text, special);
  if (!host) return std::unexpected(host.error());
  url.host = std::move(*host);
  if (url.scheme == "file" && url.host == "localhost") url.host = "";
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    std::uint32_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return std::unexpected(fail("invalid port number"));
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return std::unexpected(fail("invalid port number"));
    }
    if (!port.empty() && default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
  }
  return {};
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "ws" || scheme == "http") return 80;
  if (scheme == "wss" || scheme == "https") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const {
  return default_port(scheme).has_value() || scheme == "file";
}

std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

std::string Url::request_target() const {
  std::string target = path.empty() ? "/" : path;
  if (query) target += "?" + *query;
  return target;
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::expected<Url, UrlError> parse_url(std::string_view raw) {
  std::string input;
  for (char c : strip_controls(raw)) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::size_t i = 0;
  if (input.empty() || !is_alpha(input[0])) return std::unexpected(fail("relative URL without a base"));
  while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' ||
                              input[i] == '.')) {
    ++i;
  }
  if (i == input.size() || input[i] != ':') return std::unexpected(fail("relative URL without a base"));
  Url url;
  url.scheme = core::ascii_lowercase(std::string_view(input).substr(0, i));
  std::string_view rest = std::string_view(input).substr(i + 1);
  const bool special = url.is_special();

  // Fragment and query are cut off first; neither takes part in what comes before.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = encoded(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query = encoded(rest.substr(question + 1), special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    rest = rest.substr(0, question);
  }

  const auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  const bool has_authority =
      special ? (url.scheme != "file" || (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])))
              : rest.starts_with("//");
  if (has_authority) {
    if (special && url.scheme != "file") {
      while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    } else {
      rest.remove_prefix(2);
    }
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    if (auto ok = parse_authority(rest.substr(0, end), url, special); !ok) return std::unexpected(ok.error());
    rest = rest.substr(end);
    url.path = parse_path(rest, special);
  } else if (special) {
    url.host = "";
    url.path = parse_path(rest, special);
  } else if (rest.starts_with('/')) {
    url.path = parse_path(rest, special);
  } else {
    url.path = encoded(rest, EncodeSet::C0Control);  // an opaque path
  }
  return url;
}

}  // namespace qv::net
