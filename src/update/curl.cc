#include "update/curl.h"

#include "core/ascii.h"

namespace qv::update {

proc::Command curl_command(std::string_view max_time_secs, std::vector<std::string> args) {
  proc::Command curl;
  curl.argv = {"curl", "-fsSL", "--proto", "=https", "--proto-redir", "=https", "--max-time", std::string(max_time_secs)};
  curl.argv.insert(curl.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return curl;
}

std::string curl_failure(std::string_view url, const proc::ExitStatus& status) {
  return "download failed for " + std::string(url) + " (curl exit " + std::to_string(status.code) + ")";
}

bool is_https_url(std::string_view url) {
  return url.size() > 8 && core::ascii_iequals(url.substr(0, 8), "https://");
}

}  // namespace qv::update
