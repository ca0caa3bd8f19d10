#include "live_preview/set_live_preview.h"

#include <utility>
#include <vector>

#include "live_preview/reconcile.h"
#include "live_preview/tunnel_protocol.h"
#include "outbound/daemon_message.h"
#include "preferences/live_preview_preference.h"
#include "session/session_commands.h"

namespace qv::live_preview {
namespace {

// The folder of the named session, or the error text the client is sent.
struct SessionFolder {
  std::optional<std::string> cwd;
  std::string error;
};

// The live session's folder. The sender becomes the one the session's
// messages go to, as after a command to it, wherever the session is: live,
// coming back, or with a prompt waiting in its line.
async::Task<std::optional<std::string>> live_session_folder(session::SessionManager& manager,
                                                            const std::string& session_id,
                                                            const outbound::Sender& from) {
  auto table = co_await manager.live_sessions->mutex.lock();
  const bridge::ReplyTarget claim = session::claim_of(from);
  co_await session::take_reply_target_locked(*manager.live_sessions, session_id, claim);
  auto it = manager.live_sessions->sessions.find(session_id);
  if (it == manager.live_sessions->sessions.end()) co_return std::nullopt;
  co_return it->second.cwd;
}

SessionFolder stored_session_folder(const session::SessionManager& manager, const std::string& session_id) {
  auto description = manager.records->get_session_description(session_id);
  if (!description) return {std::nullopt, "Session not found"};
  const json::Json& info = *description;
  if (info.is_object()) {
    auto status = info.find("status");
    if (status != info.end() && status->is_string() && (*status == "ended" || *status == "failed")) {
      return {std::nullopt, "session is " + status->get<std::string>() + " and cannot host a live preview"};
    }
    auto cwd = info.find("cwd");
    if (cwd != info.end() && cwd->is_string() && !cwd->get_ref<const std::string&>().empty()) {
      return {cwd->get<std::string>(), ""};
    }
  }
  return {std::nullopt, "session has no working directory for live preview"};
}

// The live sessions working in exactly `cwd`, each with its reply target.
async::Task<std::vector<PreviewRecipient>> folder_recipients(session::SessionManager& manager,
                                                             const std::string& cwd) {
  std::vector<std::pair<std::string, session::SharedLocked<bridge::ReplyTarget>>> sessions;
  {
    auto table = co_await manager.live_sessions->mutex.lock();
    for (const auto& [id, live] : manager.live_sessions->sessions) {
      if (live.cwd == cwd) sessions.emplace_back(id, live.reply_target);
    }
  }
  std::vector<PreviewRecipient> recipients;
  for (auto& [id, slot] : sessions) {
    outbound::ClientConnection client;
    {
      auto guard = co_await slot->mutex.lock();
      client = slot->value.connection;
    }
    // A session nobody attached to has no one to tell.
    if (client.client_id.empty()) continue;
    recipients.push_back({std::move(id), std::move(client)});
  }
  co_return recipients;
}

}  // namespace

async::Task<void> set_live_preview(session::SessionManager& manager, const TerminalCwdLookup& terminal_cwd,
                                   const outbound::Sender& from, protocol::to_daemon::SetLivePreview message) {
  const outbound::ClientConnection& client = from.connection;
  if (message.tunnel_protocol && message.tunnel_protocol->empty()) message.tunnel_protocol.reset();
  if (message.tunnel_protocol && !is_supported_tunnel_protocol(*message.tunnel_protocol)) {
    outbound::send_error_message(*manager.outbound, client, message.session_id,
                                 std::string(kUnsupportedTunnelProtocolText));
    co_return;
  }

  std::optional<std::string> cwd = co_await terminal_cwd(message.session_id);
  const bool is_terminal = cwd.has_value();
  if (!cwd) cwd = co_await live_session_folder(manager, message.session_id, from);
  if (!cwd) {
    SessionFolder stored = stored_session_folder(manager, message.session_id);
    if (!stored.cwd) {
      outbound::send_error_message(*manager.outbound, client, message.session_id, std::move(stored.error));
      co_return;
    }
    cwd = std::move(stored.cwd);
  }

  const auto& data_dir = manager.live_preview->data_dir;
  const preferences::LivePreviewProjectPreference stored = preferences::read_live_preview_preference(data_dir, *cwd);
  const std::uint16_t port = message.port.value_or(stored.port);
  const std::string protocol = message.tunnel_protocol.value_or(
      supported_tunnel_protocol(stored.tunnel_protocol).value_or(std::string(kAutoTunnelProtocol)));
  preferences::store_live_preview_preference(data_dir, *cwd, message.enabled, port, protocol);

  std::vector<PreviewRecipient> recipients = co_await folder_recipients(manager, *cwd);
  // The requester hears of its preview whoever has the session's turn.
  bool requester_listed = false;
  for (const PreviewRecipient& r : recipients) {
    requester_listed = requester_listed || (r.session_id == message.session_id && r.client == client);
  }
  if (is_terminal || !requester_listed) {
    recipients.push_back({message.session_id, client});
  }

  co_await reconcile_live_preview(manager.live_preview, manager.outbound, std::move(*cwd), message.enabled, port,
                                  protocol, std::move(recipients));
}

}  // namespace qv::live_preview
