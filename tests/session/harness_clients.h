// The phone side of the session harness: "client" {client, msg, gate} hands
// msg (a JSON value) to the client message handler as that client's message;
// "disconnect" {client} does what the end of its connection does. The rest of
// the daemon state (the pairing context of HOME, the end-to-end-encryption
// context, the terminal manager) is assembled around the harness's sink and
// session manager as a relay run does, again after each restart. With gate
// false the message goes through a connection without a gate. Builds without
// the client handler answer {"unsupported": true}. "rest" {method, path}
// hands a request to the management dispatcher; the acknowledgement carries
// the reply's "status" and "body".
#pragma once

#include <memory>
#include <string>

#include "async/asio.h"
#include "json/json.h"
#include "outbound/relay_outbound.h"
#include "session/session_manager.h"

namespace qv::session::testing {

class HarnessClients {
 public:
  // `manager` is the harness's slot, replaced by each restart.
  HarnessClients(std::shared_ptr<outbound::RelayOutbound> sink, std::shared_ptr<SessionManager>& manager,
                 asio::any_io_executor executor);
  ~HarnessClients();
  HarnessClients(const HarnessClients&) = delete;
  HarnessClients& operator=(const HarnessClients&) = delete;

  static bool handles(const std::string& cmd) { return cmd == "client" || cmd == "disconnect" || cmd == "rest"; }
  // Adds what the acknowledgement reports to `done`.
  async::Task<void> run(const json::Json& command, json::Json& done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::session::testing
