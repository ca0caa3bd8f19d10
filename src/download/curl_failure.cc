#include "download/curl_failure.h"

#include <string_view>
#include <utility>

#include "core/ascii.h"
#include "download/address.h"
#include "download/size_text.h"
#include "net/url.h"

namespace qv::download {
namespace {

std::string without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// The host and port of curl's "Failed to connect to {host} port {port} ...",
// which names the proxy when curl went through one; empty when not that text.
std::pair<std::string, std::string> failed_connect_to(std::string_view message) {
  constexpr std::string_view kLead = "Failed to connect to ";
  if (!message.starts_with(kLead)) return {};
  message.remove_prefix(kLead.size());
  const std::size_t port_at = message.find(" port ");
  if (port_at == std::string_view::npos) return {};
  std::string_view port = message.substr(port_at + 6);
  port = port.substr(0, port.find(' '));
  return {without_brackets(message.substr(0, port_at)), std::string(port)};
}

bool is_target(const std::string& url, std::string_view host, std::string_view port) {
  auto parsed = net::parse_url(url);
  if (!parsed || !parsed->host) return true;  // nothing to tell it from
  const auto target_port = parsed->port_or_default();
  return core::ascii_iequals(host, without_brackets(*parsed->host)) && target_port &&
         port == std::to_string(*target_port);
}

}  // namespace

std::string curl_failure_words(const CurlReport& report, const std::string& url, std::chrono::seconds max_time,
                               std::uint64_t max_bytes) {
  // Where curl was when it failed: after a redirect that is not `url`.
  const std::string& at = report.effective_url.empty() ? url : report.effective_url;
  // A proxy that answered the tunnel request with anything but success
  // refused it; the target was never reached (curl then reports no status).
  if (report.proxy_status && (*report.proxy_status < 200 || *report.proxy_status > 299)) {
    return "proxy refused the tunnel to " + host_of(at) + ": HTTP " + std::to_string(*report.proxy_status);
  }
  switch (report.exit_code) {
    case 5: {
      constexpr std::string_view kLead = "Could not resolve proxy: ";
      if (report.message.starts_with(kLead)) return "could not resolve proxy " + report.message.substr(kLead.size());
      return "could not resolve the proxy";
    }
    case 6:
      return "could not resolve host " + host_of(at);
    case 7: {
      // curl names the place it could not reach: the target's host and port,
      // or a proxy's.
      auto [host, port] = failed_connect_to(report.message);
      if (!host.empty() && !is_target(at, host, port)) return "connection refused by proxy " + host + " port " + port;
      return "connection refused by " + host_of(at);
    }
    case 28:
      return "timed out after " + std::to_string(max_time.count()) + " s";
    case 51:
    case 60:
      return "TLS certificate of " + host_of(at) + " not trusted";
    case 35:
      return "TLS handshake with " + host_of(at) + " failed";
    case 22:
      if (report.http_status) return "HTTP " + std::to_string(*report.http_status) + " from " + at;
      break;
    case 63:
      return "file larger than " + size_text(max_bytes);
    case 1:
      // The first address was checked before curl ran: only a redirect
      // leads to a scheme curl was not allowed.
      if (at != url) return "redirect to " + at + " refused: not https";
      break;
    case 47:
      return "too many redirects from " + url;
    default:
      break;
  }
  return report.message.empty() ? "curl failed" : report.message;
}

}  // namespace qv::download
