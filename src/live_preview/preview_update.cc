#include "live_preview/preview_update.h"

#include "outbound/daemon_message.h"

namespace qv::live_preview {

void send_live_preview_update(outbound::RelayOutbound& outbound, const std::vector<PreviewRecipient>& recipients,
                              const json::Json& live_preview) {
  for (const PreviewRecipient& recipient : recipients) {
    json::Json message = json::Json::object();
    message["t"] = "live_preview_update";
    message["session_id"] = recipient.session_id;
    message["live_preview"] = live_preview;
    outbound::send_daemon_message(outbound, recipient.client, std::move(message));
  }
}

}  // namespace qv::live_preview
