#include "session/harness_clients.h"

namespace qv::session::testing {

struct HarnessClients::Impl {};

HarnessClients::HarnessClients(std::shared_ptr<outbound::RelayOutbound>, std::shared_ptr<SessionManager>&,
                               asio::any_io_executor) {}

HarnessClients::~HarnessClients() = default;

async::Task<void> HarnessClients::run(const json::Json&, json::Json& done) {
  done["unsupported"] = true;
  co_return;
}

}  // namespace qv::session::testing
