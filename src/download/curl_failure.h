// What a failed curl run says in words: its exit code, read together with
// what it reported, becomes the cause a person can act on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qv::download {

// What curl told about one run, besides its exit code.
struct CurlReport {
  int exit_code = 0;
  // The status of the last response, when one came.
  std::optional<unsigned> http_status;
  // The status a proxy answered the tunnel request (CONNECT) with, when the
  // transfer went through one and it answered.
  std::optional<unsigned> proxy_status;
  // The address the transfer ended at (after the redirects it followed).
  std::string effective_url;
  // curl's own error text without its "curl: (N) " lead; empty when none.
  std::string message;
};

// The cause of a non-zero exit in words. `url` is the address asked for;
// `max_time` and `max_bytes` are the limits the run was given.
//   6  "could not resolve host {host}"
//   7  "connection refused by {host}"
// and through a proxy (curl's report tells the proxy from the target):
//   5  "could not resolve proxy {host}"
//   7  "connection refused by proxy {host} port {port}"
//      "proxy refused the tunnel to {host}: HTTP {status}" (the proxy's answer)
// and otherwise:
//   28 "timed out after {n} s"
//   60 "TLS certificate of {host} not trusted"
//   22 "HTTP {status} from {url}"
//   63 "file larger than {limit}"
//   1  "redirect to {url} refused: not https"
// and a few more; any other code gives curl's own text.
std::string curl_failure_words(const CurlReport& report, const std::string& url, std::chrono::seconds max_time,
                               std::uint64_t max_bytes);

}  // namespace qv::download
