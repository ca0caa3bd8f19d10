// How download failures read, case by case, and the rules every address
// and size text follows.
#include <gtest/gtest.h>

#include "download/address.h"
#include "download/curl_failure.h"
#include "download/fetch.h"
#include "download/size_text.h"

namespace qv::download {
namespace {

using namespace std::chrono_literals;

TEST(DownloadWords, EachExitCodeNamesItsCause) {
  const std::string url = "https://cdn.example/a.zip";
  struct Row {
    CurlReport report;
    std::string words;
  };
  const Row rows[] = {
      {{.exit_code = 6}, "could not resolve host cdn.example"},
      {{.exit_code = 6, .effective_url = "https://mirror.example:8443/a.zip"}, "could not resolve host mirror.example"},
      {{.exit_code = 7}, "connection refused by cdn.example"},
      {{.exit_code = 28}, "timed out after 20 s"},
      {{.exit_code = 60}, "TLS certificate of cdn.example not trusted"},
      {{.exit_code = 51}, "TLS certificate of cdn.example not trusted"},
      {{.exit_code = 35}, "TLS handshake with cdn.example failed"},
      {{.exit_code = 22, .http_status = 404, .effective_url = url}, "HTTP 404 from https://cdn.example/a.zip"},
      {{.exit_code = 22, .http_status = 503, .effective_url = "https://b.example/x"},
       "HTTP 503 from https://b.example/x"},
      {{.exit_code = 22, .message = "The requested URL returned error: 500"}, "The requested URL returned error: 500"},
      {{.exit_code = 63}, "file larger than 16 MiB"},
      {{.exit_code = 1, .http_status = 302, .effective_url = "http://cdn.example/a.zip"},
       "redirect to http://cdn.example/a.zip refused: not https"},
      {{.exit_code = 47}, "too many redirects from https://cdn.example/a.zip"},
      {{.exit_code = 56, .message = "Recv failure: Connection reset by peer"},
       "Recv failure: Connection reset by peer"},
      {{.exit_code = 99}, "curl failed"},
      // Through a proxy: what the proxy refused is not the target's doing.
      {{.exit_code = 7, .message = "Failed to connect to proxy.example port 3128 after 0 ms: Couldn't connect to server"},
       "connection refused by proxy proxy.example port 3128"},
      {{.exit_code = 7, .message = "Failed to connect to cdn.example port 8443 after 0 ms: Couldn't connect to server"},
       "connection refused by proxy cdn.example port 8443"},
      {{.exit_code = 7, .message = "Failed to connect to CDN.example port 443 after 2 ms: Couldn't connect to server"},
       "connection refused by cdn.example"},
      {{.exit_code = 22, .proxy_status = 403, .effective_url = url, .message = "The requested URL returned error: 403"},
       "proxy refused the tunnel to cdn.example: HTTP 403"},
      {{.exit_code = 56, .proxy_status = 407, .message = "CONNECT tunnel failed, response 407"},
       "proxy refused the tunnel to cdn.example: HTTP 407"},
      {{.exit_code = 22, .http_status = 404, .proxy_status = 200, .effective_url = url},
       "HTTP 404 from https://cdn.example/a.zip"},
      {{.exit_code = 5, .message = "Could not resolve proxy: proxy.example"}, "could not resolve proxy proxy.example"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(curl_failure_words(row.report, url, 20s, 16 << 20), row.words) << row.report.exit_code;
  }
}

TEST(DownloadWords, TheCodeStaysBesideTheWords) {
  EXPECT_EQ((DownloadError{.words = "timed out after 20 s", .curl_exit = 28}).text(),
            "timed out after 20 s (curl exit 28)");
  // A bound this process enforced itself has no code of curl's.
  EXPECT_EQ((DownloadError{.words = "file larger than 1 GiB"}).text(), "file larger than 1 GiB");
}

TEST(DownloadWords, SizeText) {
  struct Row {
    std::uint64_t bytes;
    const char* text;
  };
  for (Row row : {Row{0, "0 bytes"}, Row{1, "1 byte"}, Row{1000, "1000 bytes"}, Row{1024, "1 KiB"},
                  Row{1536, "1.5 KiB"}, Row{16 << 20, "16 MiB"}, Row{std::uint64_t{1} << 30, "1 GiB"},
                  Row{std::uint64_t{4} << 30, "4 GiB"}, Row{(std::uint64_t{1} << 30) + 1, "1.0 GiB"}}) {
    EXPECT_EQ(size_text(row.bytes), row.text) << row.bytes;
  }
}

TEST(DownloadAddresses, HttpsAnywherePlainHttpOnlyToThisMachine) {
  struct Row {
    const char* url;
    bool allowed;
  };
  const Row rows[] = {
      {"https://cdn.example/a.zip", true},
      {"HTTPS://cdn.example/a.zip", true},
      {"http://127.0.0.1:8080/a.zip", true},
      {"http://127.1.2.3/a.zip", true},
      {"http://[::1]:9/a", true},
      {"http://localhost:9/a", true},
      {"http://cdn.example/a.zip", false},
      {"http://127.0.0.1.evil.example/a", false},
      {"http://evil.example\\@127.0.0.1/a", false},  // curl and the URL standard read this host differently
      {"http://user@127.0.0.1/a", false},
      {"http://0x7f.1/a", false},                     // loopback, but not as curl would surely read it
      {"https://", false},
      {"https://cdn.example/a b", false},
      {"ftp://cdn.example/a", false},
      {"file:///etc/passwd", false},
      {"-K/etc/passwd", false},
  };
  for (const Row& row : rows) EXPECT_EQ(is_allowed_address(row.url), row.allowed) << row.url;
}

}  // namespace
}  // namespace qv::download
