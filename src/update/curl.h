// Transfers from the release server, made by running `curl`: HTTPS only,
// redirects included, with certificates verified as curl does by default.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "proc/command.h"
#include "proc/exit_status.h"

namespace qv::update {

// curl -fsSL --proto =https --proto-redir =https --max-time <secs>, then `args`.
proc::Command curl_command(std::string_view max_time_secs, std::vector<std::string> args);

// "download failed for {url} (curl exit {code})".
std::string curl_failure(std::string_view url, const proc::ExitStatus& status);

// Whether `url` names an https address (the scheme in any letter case).
bool is_https_url(std::string_view url);

}  // namespace qv::update
