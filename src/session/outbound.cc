#include "session/outbound.h"

namespace qv::session {

void send_resurrect_failed(bool resurrecting, std::string_view session_id, Outbound& out,
                           const ClientConnection& target, std::string message) {
  if (!resurrecting) {
    send_error_message(out, target, std::string(session_id), std::move(message));
    return;
  }
  send_daemon_message(out, target,
                      json::Json{{"t", "session_resurrect_failed"}, {"session_id", session_id}, {"message", std::move(message)}});
}

}  // namespace qv::session
