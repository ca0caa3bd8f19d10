// The agent and catalog routes over the registry's real store, catalog and
// installer: a loopback registry and archive server, and SDK test agents
// for the live sessions that block a removal.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "core/log_capture.h"
#include "json/reader.h"
#include "json/writer.h"
#include "outbound/relay_outbound.h"
#include "registry/installed_store.h"
#include "registry/registry_fixture.h"
#include "router/agent_routes.h"
#include "router/dispatch.h"
#include "router/json_match.h"
#include "session/manager_fixture.h"
#include "session/session_manager.h"

namespace qv::router::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;
using registry::InstalledAgent;
using registry::InstalledFile;
using registry::testing::read_text;
using registry::testing::write_text;
using session::testing::keys_of;

class AgentRoutes : public registry::testing::RegistryTest {
 protected:
  void SetUp() override {
    manager = session::new_session_manager(std::make_shared<outbound::RelayOutbound>(), 0, rt.executor());
  }
  void TearDown() override { rt.block_on(session::drain_sessions_on_shutdown(*manager)); }

  RestResponse request(std::string method, std::string path, const char* body = nullptr) {
    RestRequest r{.method = std::move(method), .path = std::move(path)};
    if (body) r.body = json::parse(body).value();
    return rt.block_on(dispatch_management_request(*manager, std::move(r)));
  }

  fs::path agent_dir(const std::string& id) const { return data() / "agents" / id; }
  fs::path store_file() const { return data() / "installed-agents.json"; }

  // GET /agents until the agent is listed (the install runs on its own thread).
  Json wait_listed(const std::string& id) {
    for (int i = 0; i < 1200; ++i) {
      Json agents = request("GET", "/agents").body;
      for (const Json& a : agents) {
        if (a.value("id", "") == id) return agents;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
  }

  // Until `needle` is logged (an install thread's end), polled: the thread is detached.
  bool wait_logged(const core::log::LogCapture& capture, std::string_view needle) {
    for (int i = 0; i < 1200 && !capture.contains(needle); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return capture.contains(needle);
  }

  async::Runtime rt;
  std::shared_ptr<session::SessionManager> manager;
};

TEST_F(AgentRoutes, InstallIsQueuedThenListed) {
  EXPECT_EQ(json::dump(request("GET", "/agents").body), "[]");
  const std::string archive = serve_archive("codex.tar.gz", {{"agent", "#!/bin/sh\necho agent\n"}});
  write_cache({binary_entry("codex-acp", "1.5", platform_entry(archive))});

  RestResponse queued = request("post", "/agents/codex-acp/install");
  EXPECT_EQ(queued.status, 202);
  EXPECT_EQ(json::dump(queued.body), R"({"queued":true,"agent_id":"codex-acp"})");
  Json listed = wait_listed("codex-acp");
  ASSERT_TRUE(listed.is_array()) << "the install never finished";
  EXPECT_TRUE(matches(Json::parse(R"([{"...":1,"id":"codex-acp","available":true,"version":"1.5"}])"), listed));

  // The catalog now shows it installed; a fresh cache starts no refresh.
  RestResponse catalog = request("GET", "/catalog");
  EXPECT_EQ(catalog.status, 200);
  EXPECT_EQ(keys_of(catalog.body), (std::vector<std::string>{"agents", "meta"}));
  EXPECT_TRUE(matches(Json::parse(R"({"...":1,"id":"codex-acp","installed_version":"1.5"})"), catalog.body["agents"][0]));
  EXPECT_TRUE(matches(Json::parse(R"({"source":"<string>","fetched_at":"<string>"})"), catalog.body["meta"]));
  EXPECT_EQ(server_.hits("/registry.json"), 0u);

  // Update takes the same road.
  write_cache({binary_entry("codex-acp", "1.6", platform_entry(archive))});
  EXPECT_EQ(request("POST", "/agents/codex-acp/update").status, 202);
  bool updated = false;
  for (int i = 0; i < 1200 && !updated; ++i) {
    updated = request("GET", "/agents").body[0].value("version", "") == "1.6";
    if (!updated) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(updated);

  // An agent that is not supported is queued all the same; the worker refuses it.
  core::log::LogCapture capture;
  EXPECT_EQ(json::dump(request("POST", "/agents/a%2Dz/install").body), R"({"queued":true,"agent_id":"a-z"})");
  EXPECT_TRUE(wait_logged(capture, "agent install failed agent_id=a-z"));
  EXPECT_EQ(request("GET", "/agents/codex-acp/install").status, 404);
}

TEST_F(AgentRoutes, RefreshAnswersLiveOrTheFailureWithTheCurrentCatalog) {
  server_.set("/registry.json", {200, R"({"version":"1.0.0","agents":[{"id":"kimi","name":"K","version":"9"}]})"});
  for (const char* path : {"/catalog/refresh", "/agents/catalog/refresh"}) {
    RestResponse fresh = request("POST", path);
    EXPECT_EQ(fresh.status, 200) << path;
    EXPECT_TRUE(matches(Json::parse(R"({"agents":[{"...":1,"id":"kimi","version":"9"}],)"
                                    R"("meta":{"source":"live","fetched_at":"<string>"}})"),
                        fresh.body))
        << path;
  }
  server_.set("/registry.json", {500, "down"});
  RestResponse failed = request("POST", "/catalog/refresh");
  EXPECT_EQ(failed.status, 500);
  // The current catalog follows: the cache the first refresh wrote, with the snapshot.
  EXPECT_EQ(keys_of(failed.body), (std::vector<std::string>{"error", "message", "agents", "meta"}));
  EXPECT_EQ(failed.body["error"], "catalog_refresh_failed");
  EXPECT_EQ(failed.body["message"],
            "registry fetch failed: HTTP 500 from " + server_.url("/registry.json") + " (curl exit 22)");
  bool cached_kimi = false;
  for (const Json& agent : failed.body["agents"]) cached_kimi |= agent["id"] == "kimi" && agent["version"] == "9";
  EXPECT_TRUE(cached_kimi);
  EXPECT_EQ(request("POST", "/catalog").status, 404);
}

TEST_F(AgentRoutes, RemovalCases) {
  write_text(agent_dir("kimi") / "1.0" / "kimi", "k");
  write_text(agent_dir("goose") / "1.0" / "goose", "g");
  write_text(home() / "npm" / "lib" / "other-package", "shared");
  InstalledFile file;
  file.agents = {{.id = "kimi", .name = "K", .install_dir = (agent_dir("kimi") / "1.0").string()},
                 {.id = "goose", .name = "G", .install_dir = (agent_dir("goose") / "1.0").string()},
                 {.id = "kilo", .name = "npm agent", .install_dir = (home() / "npm" / "lib").string()},
                 {.id = "pi", .name = "gone", .install_dir = (agent_dir("pi") / "1.0").string()}};
  ASSERT_TRUE(registry::save_installed_store(data_dir(), file));

  // A live session of kimi blocks its removal (only the agent id is read).
  session::LiveSession live;
  live.agent_id = "kimi";
  manager->live_sessions->sessions.emplace("s1", std::move(live));
  const std::string before = read_text(store_file());
  {
    core::log::LogCapture capture;
    EXPECT_EQ(json::dump(request("DELETE", "/agents/kimi").body), R"({"ok":true,"agent_id":"kimi"})");
    EXPECT_TRUE(capture.contains(R"(agent remove failed agent_id=kimi error="Cannot remove kimi while a session is active")"));
  }
  EXPECT_EQ(read_text(store_file()), before);
  EXPECT_TRUE(fs::exists(agent_dir("kimi") / "1.0" / "kimi"));

  // Ended, it goes: the folder and the entry.
  manager->live_sessions->sessions.clear();
  EXPECT_EQ(request("DELETE", "/agents/kimi").status, 200);
  EXPECT_FALSE(fs::exists(agent_dir("kimi") / "1.0"));

  // The same id twice: the second is "not installed" and writes nothing.
  {
    const auto written = fs::last_write_time(store_file());
    core::log::LogCapture capture;
    EXPECT_EQ(json::dump(request("DELETE", "/agents/kimi").body), R"({"ok":true,"agent_id":"kimi"})");
    EXPECT_TRUE(capture.contains(R"(agent_id=kimi error="Agent kimi is not installed")"));
    EXPECT_EQ(fs::last_write_time(store_file()), written);
  }
  {
    core::log::LogCapture capture;
    EXPECT_EQ(json::dump(request("DELETE", "/agents/").body), R"({"ok":true,"agent_id":""})");
    EXPECT_TRUE(capture.contains(R"(agent_id="" error="Agent  is not installed")"));
  }

  // npm's shared folder stays; the entry goes. A folder already gone counts as removed.
  EXPECT_EQ(request("DELETE", "/agents/kilo").status, 200);
  EXPECT_EQ(read_text(home() / "npm" / "lib" / "other-package"), "shared");
  EXPECT_EQ(request("DELETE", "/agents/pi").status, 200);

  std::vector<std::string> left;
  for (const InstalledAgent& a : registry::load_installed_store(data_dir()).agents) left.push_back(a.id);
  EXPECT_EQ(left, std::vector<std::string>{"goose"});
  EXPECT_TRUE(fs::exists(agent_dir("goose") / "1.0" / "goose"));
}

TEST_F(AgentRoutes, ARefusedInstallThreadAnswers500AndTheRouterCarriesOn) {
  auto refuse = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
  };
  RestResponse reply = install_agent_route(*manager, "kimi", refuse);
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(matches(Json::parse(R"({"error":"<string>"})"), reply.body));
  EXPECT_EQ(request("GET", "/agents").status, 200);
}

}  // namespace
}  // namespace qv::router::testing
