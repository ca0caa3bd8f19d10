#include "download/curl_failure.h"

#include "download/address.h"
#include "download/size_text.h"

namespace qv::download {

std::string curl_failure_words(const CurlReport& report, const std::string& url, std::chrono::seconds max_time,
                               std::uint64_t max_bytes) {
  // Where curl was when it failed: after a redirect that is not `url`.
  const std::string& at = report.effective_url.empty() ? url : report.effective_url;
  switch (report.exit_code) {
    case 6:
      return "could not resolve host " + host_of(at);
    case 7:
      return "connection refused by " + host_of(at);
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
