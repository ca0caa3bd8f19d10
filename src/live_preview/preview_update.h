// Announcing a folder's new preview state to clients.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/json.h"
#include "outbound/client_connection.h"
#include "outbound/relay_outbound.h"

namespace qv::live_preview {

// One addressee of a live_preview_update.
struct PreviewRecipient {
  // The session the message names.
  std::string session_id;
  // The client connection it is sent to: a preview start can outlast it,
  // and a later connection given the same id must not hear of it.
  outbound::ClientConnection client;
};

// Sends {"t":"live_preview_update","session_id","live_preview"} to each
// recipient in list order, each with its own copy of `live_preview`.
// Never waits; delivery is the sink's business.
void send_live_preview_update(outbound::RelayOutbound& outbound, const std::vector<PreviewRecipient>& recipients,
                              const json::Json& live_preview);

}  // namespace qv::live_preview
