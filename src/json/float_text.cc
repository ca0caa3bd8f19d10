#include "json/float_text.h"

#include <charconv>
#include <cstdlib>

namespace qv::json {

ShortestDigits shortest_digits(double value) {
  ShortestDigits out;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  if (!s.empty() && s[0] == '-') {
    out.negative = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  out.exponent = std::atoi(std::string(s.substr(e + 1)).c_str());
  return out;
}

std::string plain_float_text(double value) {
  ShortestDigits d = shortest_digits(value);
  std::string out = d.negative ? "-" : "";
  const std::string& g = d.digits;
  const int n = static_cast<int>(g.size());
  if (d.exponent >= 0) {
    if (n <= d.exponent + 1) {
      out += g;
      out.append(static_cast<size_t>(d.exponent + 1 - n), '0');
      out += ".0";
    } else {
      out += g.substr(0, static_cast<size_t>(d.exponent + 1));
      out += '.';
      out += g.substr(static_cast<size_t>(d.exponent + 1));
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-d.exponent - 1), '0');
    out += g;
  }
  return out;
}

}  // namespace qv::json
