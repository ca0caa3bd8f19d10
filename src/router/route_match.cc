#include "router/route_match.h"

#include <utility>

#include "net/form_urlencoded.h"

namespace qv::router {

namespace {

// The segment of `text` that starts at `from`, ending before the next "/".
std::string_view segment_at(std::string_view text, std::size_t from) {
  const std::size_t end = text.find('/', from);
  return text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

}  // namespace

std::string normalize_method(std::string_view method) {
  std::string upper(method);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

std::optional<std::string> match_route_template(std::string_view path, std::string_view route_template) {
  std::optional<std::string_view> capture;
  std::size_t p = 0;
  std::size_t t = 0;
  for (;;) {
    const std::string_view path_segment = segment_at(path, p);
    const std::string_view template_segment = segment_at(route_template, t);
    if (template_segment.starts_with(':')) {
      capture = path_segment;
    } else if (template_segment != path_segment) {
      return std::nullopt;
    }
    p += path_segment.size();
    t += template_segment.size();
    const bool path_done = p == path.size();
    if (path_done != (t == route_template.size())) return std::nullopt;  // different segment counts
    if (path_done) break;
    ++p;  // past the "/"
    ++t;
  }
  return capture ? decode_route_capture(*capture) : std::string();
}

std::string decode_route_capture(std::string_view segment) {
  net::FormPairs pairs = net::parse_form_urlencoded(segment);
  return pairs.empty() ? std::string(segment) : std::move(pairs.front().first);
}

std::string encode_route_capture(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

}  // namespace qv::router
