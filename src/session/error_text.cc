#include "session/error_text.h"

#include "json/writer.h"

namespace qv::session {

std::string rpc_error_text(const acp::RpcError& error, bool pretty) {
  std::string text = error.message.empty() ? std::to_string(error.code) : error.message;
  if (error.data) {
    text += ": ";
    text += pretty ? json::dump_pretty(*error.data) : json::dump(*error.data);
  }
  return text;
}

}  // namespace qv::session
