// RestApi against a stand-in dispatcher that records each internal request
// and answers a scripted reply: the 19 internal requests as one table, and
// the reply conversions.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <map>
#include <string>

#include "json/reader.h"
#include "json/writer.h"
#include "quillvane-api/models/encode.h"
#include "rest_api/rest_api.h"

namespace qv::rest_api {
namespace {

using async::Task;
using Query = std::map<std::string, std::string>;

struct Recorder {
  std::vector<router::RestRequest> requests;
  router::RestResponse reply{200, nullptr};

  Dispatcher dispatcher() {
    return [this](router::RestRequest request) -> Task<router::RestResponse> {
      requests.push_back(std::move(request));
      co_return reply;
    };
  }
};

template <class T>
std::string shown(const api::ApiResult<T>& r) {
  return r ? api::write_json(*r) : "failure";
}

std::string run(std::function<Task<std::string>()> call) {
  boost::asio::io_context io;
  std::string out;
  boost::asio::co_spawn(io, call(), [&](std::exception_ptr e, std::string s) {
    if (e) std::rethrow_exception(e);
    out = std::move(s);
  });
  io.run();
  return out;
}

const api::RequestParts kParts{"GET", "localhost", ""};
const api::Header kCred{std::string("secret")};
const api::DaemonIdQueryParams kDaemon{std::string("d")};
// Records as named objects: GCC 12 mishandles braced temporaries inside a
// co_await expression.
const api::IdPathParams kX{"x"}, kNope{"nope"}, kS{"s"};
const api::ListDirQueryParams kEmptyPath{std::string("d"), ""};
const api::GetLaunchPrefsQueryParams kPrefsA{std::nullopt, "a", std::nullopt};
const api::GetLaunchPrefsQueryParams kPrefsCwd{std::nullopt, "", std::string("/p")};
const api::GetModelOptionOrderQueryParams kOrderScope{std::nullopt, "session", std::string("s")};
const api::LoadHistoryQueryParams kHistory{std::nullopt, -3, 5, std::nullopt};
const api::LoadTurnQueryParams kTurn{std::nullopt, 7};
const std::optional<api::CancelSessionRequest> kNoCancelBody, kEmptyCancelBody{api::CancelSessionRequest{}};

using Op = std::function<Task<std::string>(RestApi&)>;

struct Row {
  const char* name;
  Op op;
  const char* method;
  std::string path;
  Query query;
  const char* body;   // JSON text; nullptr: no body
  std::string reply;  // the router's 200 body
};

// Each operation is awaited inside the full expression that builds its
// records, which live in the coroutine frame until it completes.
const char* kSession =
    R"({"id":"s","agent_id":"a","agent_name":"A","cwd":"/p","created_at":1,"updated_at":2,"waiting":false,)"
    R"("attached":true,"status":"active","turn_count":0,"cost_turn":0.0,"cost_session":0.0,"tracker_mode":"git"})";

std::vector<Row> rows() {
  api::CreateSessionRequest create{"agent", "/p"};
  create.initial_config_values = std::map<std::string, std::string>{{"m", "v"}};
  const api::SetModelOptionOrderRequest order{"global", std::nullopt, "model", {"x", "y"}};
  const std::string started = std::string(R"({"t":"session_started","session_id":"s","session":)") + kSession + "}";
  return {
      {"get_agents",
       [](RestApi& a) -> Task<std::string> { co_return shown(co_await a.get_agents(kParts, kCred, kDaemon)); },
       "GET",
       "/agents",
       {},
       nullptr,
       R"([{"id":"a","name":"A","available":true,"extra":1}])"},
      {"remove_agent",
       [](RestApi& a) -> Task<std::string> { co_return shown(co_await a.remove_agent(kParts, kCred, kX, kDaemon)); },
       "DELETE",
       "/agents/x",
       {},
       nullptr,
       R"({"ok":true,"agent_id":"x"})"},
      {"install_agent",
       [](RestApi& a) -> Task<std::string> {
         co_return shown(co_await a.install_agent(kParts, kCred, kNope, kDaemon));
       },
       "POST",
       "/agents/nope/install",
       {},
       nullptr,
       R"({"queued":true,"agent_id":"nope"})"},
      {"update_agent",
       [](RestApi& a) -> Task<std::string> { co_return shown(co_await a.update_agent(kParts, kCred, kX, kDaemon)); },
       "POST",
       "/agents/x/update",
       {},
       nullptr,
       R"({"queued":true,"agent_id":"x"})"},
      {"get_catalog",
       [](RestApi& a) -> Task<std::string> { co_return shown(co_await a.get_catalog(kParts, kCred, kDaemon)); },
       "GET",
       "/catalog",
       {},
       nullptr,
       R"({"agents":[],"meta":{"source":"bundled","fetched_at":"t"}})"},
      {"refresh_catalog",
       [](RestApi& a) -> Task<std::string> { co_return shown(co_await a.refresh_catalog(kParts, kCred, kDaemon)); },
       "POST",
       "/catalog/refresh",
       {},
       nullptr,
       R"({"agents":[],"meta":{"source":"live","fetched_at":"t"}})"},
      {"list_dir",
       [](RestApi& a) -> Task<std::string> { co_return shown(co_await a.list_dir(kParts, kCred, kEmptyPath)); },
       "GET",
       "/dir",
       {{"path", ""}},
       nullptr,
       R"({"path":"","entries":[{"name":"a","kind":"dir"}]})"},
      {"get_launch_prefs",
       [](RestApi& a) -> Task<std::string> { co_return shown(co_await a.get_launch_prefs(kParts, kCred, kPrefsA)); },
       "GET",
       "/launch-prefs",
       {{"agent_id", "a"}},
       nullptr,
       R"({"agent_id":"a","prefs":{}})"},
      {"get_launch_prefs with cwd",
       [](RestApi& a) -> Task<std::string> { co_return shown(co_await a.get_launch_prefs(kParts, kCred, kPrefsCwd)); },
       "GET",
       "/launch-prefs",
       {{"agent_id", ""}, {"cwd", "/p"}},
       nullptr,
       R"({"agent_id":"","cwd":"/p","prefs":{}})"},
      {"get_model_option_order",
       [](RestApi& a) -> Task<std::string> {
         co_return shown(co_await a.get_model_option_order(kParts, kCred, kOrderScope));
       },
       "GET",
       "/model-option-order",
       {{"scope", "session"}, {"session_id", "s"}},
       nullptr,
       R"({"m":["x"]})"},
      {"set_model_option_order",
       [order](RestApi& a) -> Task<std::string> {
         co_return shown(co_await a.set_model_option_order(kParts, kCred, kDaemon, order));
       },
       "POST",
       "/model-option-order",
       {},
       R"({"scope":"global","config_id":"model","values":["x","y"]})",
       R"({"model":["x","y"]})"},
      {"get_recent_project_launches",
       [](RestApi& a) -> Task<std::string> {
         co_return shown(co_await a.get_recent_project_launches(kParts, kCred, kDaemon));
       },
       "GET",
       "/recent-project-launches",
       {},
       nullptr,
       "[]"},
      {"get_sessions",
       [](RestApi& a) -> Task<std::string> { co_return shown(co_await a.get_sessions(kParts, kCred, kDaemon)); },
       "GET",
       "/sessions",
       {},
       nullptr,
       "[]"},
      {"create_session",
       [create](RestApi& a) -> Task<std::string> {
         co_return shown(co_await a.create_session(kParts, kCred, kDaemon, create));
       },
       "POST",
       "/sessions",
       {},
       R"({"agent_id":"agent","cwd":"/p","initial_config_values":{"m":"v"}})",
       started},
      {"delete_session",
       [](RestApi& a) -> Task<std::string> { co_return shown(co_await a.delete_session(kParts, kCred, kS, kDaemon)); },
       "DELETE",
       "/sessions/s",
       {},
       nullptr,
       R"({"ok":true,"session_id":"s"})"},
      {"cancel_session without body",
       [](RestApi& a) -> Task<std::string> {
         co_return shown(co_await a.cancel_session(kParts, kCred, kS, kDaemon, kNoCancelBody));
       },
       "POST",
       "/sessions/s/cancel",
       {},
       nullptr,
       R"({"ok":true,"session_id":"s"})"},
      {"cancel_session with {}",
       [](RestApi& a) -> Task<std::string> {
         co_return shown(co_await a.cancel_session(kParts, kCred, kS, kDaemon, kEmptyCancelBody));
       },
       "POST",
       "/sessions/s/cancel",
       {},
       "{}",
       R"({"ok":true,"session_id":"s"})"},
      {"commit_session",
       [](RestApi& a) -> Task<std::string> { co_return shown(co_await a.commit_session(kParts, kCred, kS, kDaemon)); },
       "POST",
       "/sessions/s/commit",
       {},
       nullptr,
       R"({"ok":true,"session_id":"s"})"},
      {"load_history",
       [](RestApi& a) -> Task<std::string> { co_return shown(co_await a.load_history(kParts, kCred, kS, kHistory)); },
       "GET",
       "/sessions/s/history",
       {{"before", "-3"}, {"limit", "5"}},
       nullptr,
       R"({"t":"session_history","session_id":"s","history":[{"b":1,"a":2}],"history_start":0,"history_total":1,"has_more_history":false})"},
      {"load_turn",
       [](RestApi& a) -> Task<std::string> { co_return shown(co_await a.load_turn(kParts, kCred, kS, kTurn)); },
       "GET",
       "/sessions/s/turn",
       {{"event_index", "7"}},
       nullptr,
       R"({"t":"session_turn","session_id":"s","history":[],"history_start":0,"history_total":0,"has_more_history":false,"event_index":7})"},
      {"get_version",
       [](RestApi& a) -> Task<std::string> { co_return shown(co_await a.get_version(kParts, kCred, kDaemon)); },
       "GET",
       "/version",
       {},
       nullptr,
       R"({"version":"0.1.144","update_available":true,"latest_version":"0.2.0"})"},
  };
}

TEST(RestApiTable, EachOperationMakesOneInternalRequest) {
  for (const Row& row : rows()) {
    Recorder rec;
    rec.reply = {200, json::parse(row.reply).value()};
    RestApi api(rec.dispatcher());
    const std::string out = run([&] { return row.op(api); });
    ASSERT_EQ(rec.requests.size(), 1u) << row.name;
    const router::RestRequest& req = rec.requests[0];
    EXPECT_EQ(req.method, row.method) << row.name;
    EXPECT_EQ(req.path, row.path) << row.name;
    EXPECT_EQ(req.query, row.query) << row.name;
    EXPECT_EQ(req.body ? json::dump(*req.body) : "none", row.body ? row.body : "none") << row.name;
    // Neither the credential nor daemon_id ever reaches the router.
    EXPECT_FALSE(req.credential) << row.name;
    // The reply model written back: undeclared keys dropped, the rest kept.
    std::string expected = row.reply;
    if (std::string_view(row.name) == "get_agents") expected = R"([{"id":"a","name":"A","available":true}])";
    EXPECT_EQ(out, expected) << row.name;
  }
}

TEST(RestApiTable, ReplyConversions) {
  struct Conv {
    const char* name;
    std::function<std::string(router::RestResponse)> convert;
    std::uint16_t status;
    const char* body;
    const char* out;
  };
  auto ok_session = [](router::RestResponse r) { return shown(convert_reply<api::OkSession>(std::move(r))); };
  auto queued = [](router::RestResponse r) { return shown(convert_reply<api::QueuedAgent>(std::move(r), true)); };
  auto sessions = [](router::RestResponse r) {
    return shown(convert_reply<std::vector<api::SessionInfo>>(std::move(r)));
  };
  const std::string bad_list = std::string("[") + kSession + ",{}]";
  const Conv rows[] = {
      {"200 fits", ok_session, 200, R"({"ok":true,"session_id":"s"})", R"({"ok":true,"session_id":"s"})"},
      {"202 is no success for others", ok_session, 202, R"({"ok":true,"session_id":"s"})", "failure"},
      {"201 fails", queued, 201, R"({"queued":true,"agent_id":"x"})", "failure"},
      {"202 queued", queued, 202, R"({"queued":true,"agent_id":"x"})", R"({"queued":true,"agent_id":"x"})"},
      {"200 queued", queued, 200, R"({"queued":true,"agent_id":"x"})", R"({"queued":true,"agent_id":"x"})"},
      {"404 refusal", ok_session, 404, R"({"error":"not_found","path":"/x"})", "failure"},
      {"misfit", ok_session, 200, R"({"ok":true})", "failure"},
      {"empty list", sessions, 200, "[]", "[]"},
      {"one bad element fails the list", sessions, 200, bad_list.c_str(), "failure"},
  };
  for (const Conv& c : rows) {
    EXPECT_EQ(c.convert({c.status, json::parse(c.body).value()}), c.out) << c.name;
  }
}

TEST(RestApiTable, IdsReachTheRouterEncodedAsOneSegment) {
  const std::pair<std::string, std::string> ids[] = {
      {"abc&x", "/sessions/abc%26x"}, {"a+b", "/sessions/a%2Bb"},
      {"a b%", "/sessions/a%20b%25"}, {"plain-id_1.2~", "/sessions/plain-id_1.2~"},
      {"a/b", "/sessions/a/b"},  // matches no route of the router
  };
  for (const auto& [id, path] : ids) {
    Recorder rec;
    rec.reply = {200, json::parse(R"({"ok":true,"session_id":"x"})").value()};
    RestApi api(rec.dispatcher());
    const api::IdPathParams path_id{id};
    run([&]() -> Task<std::string> { co_return shown(co_await api.delete_session(kParts, kCred, path_id, kDaemon)); });
    ASSERT_EQ(rec.requests.size(), 1u);
    EXPECT_EQ(rec.requests[0].path, path) << id;
  }
}

}  // namespace
}  // namespace qv::rest_api
