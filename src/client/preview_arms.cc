// A phone's live-preview request: the folder it names (a terminal's first,
// then a session's) gets its preview brought in line with the request.
#include <optional>
#include <string>
#include <utility>

#include "client/arms.h"
#include "live_preview/set_live_preview.h"
#include "terminal/terminal_ops.h"

namespace qv::client {

async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::SetLivePreview m) {
  const live_preview::TerminalCwdLookup terminal_cwd = [&c](const std::string& terminal_id) {
    return terminal::lookup_terminal_cwd(c.terminals, terminal_id);
  };
  co_await live_preview::set_live_preview(c.sessions, terminal_cwd, from, std::move(m));
}

}  // namespace qv::client
