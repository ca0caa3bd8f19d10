#include "cli/entry.h"

#include <openssl/ssl.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/daemon_commands.h"
#include "cli/dispatch.h"
#include "net/tls_client.h"
#include "platform/executable_path.h"
#include "platform/terminal.h"

namespace qv::cli {

int run_entry(int argc, char** argv) {
  // One process-wide TLS library set-up and client configuration before any
  // connection; repeating either is harmless.
  OPENSSL_init_ssl(0, nullptr);
  net::install_tls_client_config();
  // Kept from now on: a self-update renames the running file later.
  (void)platform::own_executable_path();

  std::vector<std::string> args(argv, argv + argc);
  auto cli = parse_command_line(args, std::cout, std::cerr);
  if (!cli) return cli.error();

  if (!cli->command) {
    if (platform::stdout_is_terminal() && platform::stdin_is_terminal()) {
      return run_onboarding();
    }
    std::cout << top_level_help() << std::flush;
    return 0;
  }
  return dispatch(*cli);
}

}  // namespace qv::cli
