// The display text of an agent's protocol error inside client messages.
#pragma once

#include <string>

#include "acp/rpc_error.h"

namespace qv::session {

// The message (its code when the message is empty), then ": " and the data
// as JSON when there is any; pretty: indented JSON.
std::string rpc_error_text(const acp::RpcError& error, bool pretty = false);

}  // namespace qv::session
