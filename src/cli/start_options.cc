#include "cli/start_options.h"

namespace qv::cli {

std::vector<std::string> forwarded_daemon_args(const Start& start) {
  std::vector<std::string> args;
  auto forward = [&args](const char* name, const std::optional<std::string>& value) {
    if (!value) return;
    args.emplace_back(name);
    args.push_back(*value);
  };
  forward("--relay-url", start.relay_url);
  forward("--token", start.token);
  forward("--daemon-id", start.daemon_id);
  return args;
}

StartOptions start_options_from(const Start& start) {
  return StartOptions{.daemon_args = forwarded_daemon_args(start), .local = start.local,
                      .skip_update_check = false};
}

}  // namespace qv::cli
