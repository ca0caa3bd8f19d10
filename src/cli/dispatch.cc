#include "cli/dispatch.h"

#include <string>

#include "acp/probe_command.h"
#include "control/local_ipc_metadata.h"
#include "control/e2ee_command.h"
#include "control/pair_command.h"
#include "core/overloaded.h"
#include "records/history_commands.h"
#include "cli/config_dir.h"
#include "cli/daemon_commands.h"
#include "cli/mint_pairing.h"
#include "cli/run.h"
#include "cli/start_options.h"

namespace qv::cli {

int dispatch(const Cli& cli) {
  return std::visit(
      core::Overloaded{
          [&](const Status& c) { return cmd_status(cli.config, c.json, /*check_update=*/true); },
          [&](const Start& c) { return cmd_start(start_options_from(c)); },
          [&](const Stop&) { return cmd_stop(); },
          [&](const Uninstall& c) { return cmd_uninstall(c.yes, c.keep_config); },
          [&](const Update& c) { return cmd_update(c.check, c.channel); },
          [&](const Run& c) { return cmd_run(cli.config, c); },
          [&](const Pair& c) {
            return control::cmd_pair(c.local, c.json, control::local_ipc_metadata_path(config_dir())) ? 0 : 1;
          },
          [&](const E2ee& c) {
            const auto metadata = control::local_ipc_metadata_path(config_dir());
            if (!c.action) return control::cmd_e2ee(metadata);
            if (*c.action == E2eeAction::Status) return control::cmd_e2ee_status(metadata);
            return control::cmd_e2ee_rotate(metadata);
          },
          [&](const Acp& c) {
            return acp::run_acp_command(acp::AcpOptions{c.command, c.cwd, c.prompt, c.json, c.probe, c.no_prompt,
                                                        c.reject_permissions});
          },
          [&](const EncodeHistorySample&) { return records::run_encode_history_sample(); },
          [&](const DecodeHistoryFrame&) { return records::run_decode_history_frame(); },
          [&](const MintPairing& c) { return mint_pairing(c.path, c.device_name); },
      },
      *cli.command);
}

}  // namespace qv::cli
