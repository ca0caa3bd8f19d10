// The project and preference messages: a folder listing, the recent project
// launches and the model option order, each read from (or stored in) the
// daemon's own files and answered once read. None of them fails: what cannot
// be read answers empty. A folder may hold hundreds of thousands of items
// and a file may sit on a sleeping disk: each is read on the blocking pool,
// in the sender's device's share, so that it holds no thread of the
// runtime's and no more of the pool than that device's share.
#include <optional>
#include <string>
#include <utility>

#include "async/blocking.h"
#include "client/arms.h"
#include "outbound/client_senders.h"
#include "outbound/daemon_message.h"
#include "preferences/model_option_order.h"
#include "protocol/daemon_message.h"
#include "preferences/recent_project_launches.h"
#include "router/directory_listing.h"
#include "session/session_manager.h"

namespace qv::client {
namespace {

// {"t":"model_option_order","scope","session_id","values"}; the session id
// is null when the request named none.
void send_model_option_order(const ClientHandlerContext& c, const outbound::ClientConnection& client, std::string scope,
                             std::optional<std::string> session_id, json::Json values) {
  json::Json reply = json::Json::object();
  reply["t"] = "model_option_order";
  reply["scope"] = std::move(scope);
  reply["session_id"] = session_id ? json::Json(std::move(*session_id)) : json::Json(nullptr);
  reply["values"] = std::move(values);
  outbound::send_daemon_message(c.sink, client, std::move(reply));
}

}  // namespace

async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::ListDir m) {
  // Named before the co_await: g++ 12 mis-destroys a temporary built in
  // the full expression that awaits.
  auto list = [path = std::move(m.path)]() mutable {
    protocol::to_client::DirListing listing = router::read_directory_listing(std::move(path));
    // The path, which may be as long as a message, is moved into the reply
    // rather than copied: written without it, then put in its place.
    std::string resolved = std::exchange(listing.path, {});
    json::Json reply = protocol::serialize_daemon_to_client(protocol::DaemonToClient(std::move(listing)));
    reply["path"] = std::move(resolved);
    return reply;
  };
  async::Share share{from.device};
  json::Json reply = co_await async::run_blocking(std::move(share), std::move(list));
  outbound::send_daemon_message(c.sink, from.connection, std::move(reply));
}

async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::GetRecentProjectLaunches) {
  auto read = [&c] { return preferences::read_recent_project_launches(c.sessions.data_dir); };
  async::Share share{from.device};
  auto launches = co_await async::run_blocking(std::move(share), std::move(read));
  outbound::send_to_client(c.sink, from.connection, std::move(launches));
}

async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::GetModelOptionOrder m) {
  auto read = [&c, &m] { return preferences::read_model_option_order(c.sessions.data_dir, m.scope, m.session_id); };
  async::Share share{from.device};
  json::Json values = co_await async::run_blocking(std::move(share), std::move(read));
  send_model_option_order(c, from.connection, std::move(m.scope), std::move(m.session_id), std::move(values));
}

async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::SetModelOptionOrder m) {
  auto store = [&c, &m] {
    return preferences::store_model_option_order(c.sessions.data_dir, m.scope, m.session_id, m.config_id, m.values);
  };
  async::Share share{from.device};
  json::Json values = co_await async::run_blocking(std::move(share), std::move(store));
  send_model_option_order(c, from.connection, std::move(m.scope), std::move(m.session_id), std::move(values));
}

}  // namespace qv::client
