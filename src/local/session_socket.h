// The session WebSocket "/" of the local server. The upgrade decides the
// connection's form from its query: a plaintext connection is admitted by a
// device credential and served without a gate; a provisional one (`e2ee`
// given) is admitted by the client handler's full gate, starting with the
// end-to-end-encryption handshake. A device enrolled for end-to-end
// encryption can only use the provisional form.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/asio.h"
#include "daemon/daemon_state.h"
#include "local/local_websocket.h"
#include "local/socket_set.h"
#include "local/unauthenticated_sockets.h"
#include "pairing/pairing_context.h"

namespace qv::local {

struct WsAuthQuery {
  std::optional<std::string> credential;
  std::optional<std::string> e2ee;  // any non-empty value asks for a provisional connection
};

// The query without its "?"; other keys are ignored. A key of the two given
// twice makes it unreadable (the error is the 400 answer's text).
std::expected<WsAuthQuery, std::string> read_ws_auth_query(std::string_view query);

enum class SessionForm { Plaintext, Provisional };

// The form to upgrade to, with the device a plaintext connection's
// credential names (its messages are that device's), or the code of the
// 401 answer: "e2ee_device_requires_sealed_channel" or
// "invalid_credential". A device the credential names is marked as just
// seen.
struct SessionUpgrade {
  SessionForm form;
  std::string device;
};
std::expected<SessionUpgrade, std::string> decide_local_session_upgrade(pairing::PairingContext& pairing,
                                                                        const WsAuthQuery& query);

// Runs one accepted connection to its end. Must run on a strand of its own;
// the connection's writer runs beside it there. A provisional connection
// keeps its place among the unauthenticated sockets (`stranger`, already
// handed to `connection`) until the gate admits it, and once its handshake
// is answered makes room only after its source's strangers that have shown
// less; a plaintext one gives it up at once. Until then its
// messages count against what strangers hold, within the admission limit
// the upgrade set (kAdmissionMessageLimit); once admitted they may be as
// large as kSessionMessageLimit and draw on the inbound budget that admitted
// phones share. A provisional connection not admitted within the limits'
// admission wait is closed "unauthorized"; one whose queue of replies
// outgrows its cap is closed at once; a message that would take the inbound
// bytes past their cap is refused with close 1009.
async::Task<void> run_local_client_connection(std::shared_ptr<OpenWebSocket> connection, daemon::DaemonState state,
                                              SessionUpgrade upgrade, LocalSocketShared& shared,
                                              UnauthenticatedSockets::Ticket stranger);

}  // namespace qv::local
