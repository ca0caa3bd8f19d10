// The endpoint task of either mode: bind once, then accept in a loop and hand
// each connection to a task of its own that the endpoint never waits for.
// A bind failure, or the first accept failure, ends the task for the rest of
// the run; the daemon goes on without a control channel.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "async/asio.h"
#include "control/local_ipc_listener.h"

namespace qv::control {

// The endpoint's log lines, which name the command each mode serves.
struct EndpointTexts {
  std::string_view bind_failed;    // WARN {error, endpoint}
  std::string_view listening;      // INFO {endpoint}
  std::string_view accept_failed;  // WARN {error}
};

using ConnectionTask = std::function<async::Task<void>(tcp::socket socket, SharedToken token)>;

async::Task<void> run_control_endpoint(std::optional<std::filesystem::path> metadata_path, EndpointTexts texts,
                                       ConnectionTask serve);

}  // namespace qv::control
