#include "download/address.h"

#include "core/ascii.h"
#include "net/url.h"

namespace qv::download {

namespace {

bool has_control_or_space(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return true;
  }
  return false;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // The URL standard writes IPv4 hosts in dotted decimal, whatever form they
  // came in; anything else with a letter in it is a domain name.
  if (!host.starts_with("127.")) return false;
  for (char c : host) {
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return true;
}

}  // namespace

bool is_https_address(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() > kScheme.size() && core::ascii_iequals(url.substr(0, kScheme.size()), kScheme) &&
         !has_control_or_space(url);
}

bool is_loopback_http_address(std::string_view url) {
  if (has_control_or_space(url)) return false;
  auto parsed = net::parse_url(url);
  if (!parsed || parsed->scheme != "http" || !parsed->host || !is_loopback_host(*parsed->host)) return false;
  // Only a text curl cannot read differently: user info, backslashes and
  // other forms that the standard rewrites are refused.
  return parsed->username.empty() && parsed->password.empty() && parsed->serialize() == url;
}

bool is_allowed_address(std::string_view url) { return is_https_address(url) || is_loopback_http_address(url); }

std::string host_of(std::string_view url) {
  auto parsed = net::parse_url(url);
  if (!parsed || !parsed->host) return std::string(url);
  return *parsed->host;
}

}  // namespace qv::download
