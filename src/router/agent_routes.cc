#include "router/agent_routes.h"

#include <system_error>
#include <thread>
#include <utility>

#include "async/blocking.h"
#include "core/log.h"
#include "registry/agent_removal.h"
#include "registry/catalog.h"
#include "registry/install.h"
#include "registry/installed_store.h"
#include "registry/registry_fetch.h"

namespace qv::router {

namespace {

using json::Json;

constexpr std::string_view kTarget = "quillvane::management";

Json current_catalog(const registry::DataDir& data_dir) {
  auto catalog = registry::build_catalog_response(data_dir);
  return catalog ? std::move(*catalog) : registry::empty_catalog_response();
}

}  // namespace

RestResponse list_agents_route(const session::SessionManager& manager) {
  Json agents = Json::array();
  for (Json& info : registry::list_installed_agent_infos(manager.data_dir)) agents.push_back(std::move(info));
  return {200, std::move(agents)};
}

RestResponse catalog_route(const session::SessionManager& manager, async::asio::any_io_executor executor) {
  Json catalog = current_catalog(manager.data_dir);
  registry::refresh_catalog_if_stale(manager.data_dir, catalog, std::move(executor));
  return {200, std::move(catalog)};
}

async::Task<RestResponse> refresh_catalog_route(const session::SessionManager& manager, const async::Share& share) {
  const registry::DataDir data_dir = manager.data_dir;
  // Named before each co_await: g++ 12 mis-destroys a temporary built in
  // the full expression that awaits.
  auto fetch = [&] { return registry::fetch_registry_catalog(data_dir); };
  async::Share whose = share;
  auto fetched = co_await async::run_blocking(std::move(whose), std::move(fetch));
  if (fetched) co_return RestResponse{200, std::move(*fetched)};
  RestResponse reply = coded_error_reply(500, "catalog_refresh_failed", fetched.error());
  auto read = [&] { return current_catalog(data_dir); };
  whose = share;
  Json catalog = co_await async::run_blocking(std::move(whose), std::move(read));
  if (catalog.is_object()) {
    for (auto it = catalog.begin(); it != catalog.end(); ++it) reply.body[it.key()] = std::move(it.value());
  }
  co_return reply;
}

void start_detached_thread(std::function<void()> work) { std::thread(std::move(work)).detach(); }

RestResponse install_agent_route(const session::SessionManager& manager, const std::string& agent_id,
                                 const ThreadStarter& start_thread) {
  try {
    start_thread([data_dir = manager.data_dir, agent_id, downloads = manager.downloads] {
      registry::report_agent_install_failure(data_dir, agent_id, downloads);
    });
  } catch (const std::system_error& refused) {
    core::log::error(kTarget, "agent install failed", {{"agent_id", agent_id}, {"error", refused.what()}});
    return error_reply(500, std::string("could not start the install: ") + refused.what());
  }
  Json body = Json::object();
  body["queued"] = true;
  body["agent_id"] = agent_id;
  return {202, std::move(body)};
}

async::Task<RestResponse> remove_agent_route(session::SessionManager& manager, std::string agent_id,
                                             const async::Share& share) {
  bool in_use = false;
  {
    auto guard = co_await manager.live_sessions->mutex.lock();
    for (const auto& [id, live] : manager.live_sessions->sessions) {
      if (live.agent_id == agent_id) {
        in_use = true;
        break;
      }
    }
  }
  // The files go on the blocking pool: an agent's folder may be a large tree.
  std::expected<void, std::string> removed;
  if (in_use) {
    removed = std::unexpected("Cannot remove " + agent_id + " while a session is active");
  } else {
    auto uninstall = [&] { return registry::uninstall_agent(manager.data_dir, agent_id); };
    async::Share whose = share;
    removed = co_await async::run_blocking(std::move(whose), std::move(uninstall));
  }
  if (!removed) {
    core::log::error(kTarget, "agent remove failed", {{"agent_id", agent_id}, {"error", removed.error()}});
  }
  co_return ok_reply("agent_id", agent_id);
}

}  // namespace qv::router
