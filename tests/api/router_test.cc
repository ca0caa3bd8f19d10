// The API router and the request pipeline over an Api that records its
// calls: routing, extraction rejections, credential header, validation,
// the error hook and the JSON reply.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <memory>
#include <string>
#include <vector>

#include "api/fake_api.h"
#include "core/log_capture.h"
#include "quillvane-api/models/encode.h"
#include "quillvane-api/server/api_router.h"

namespace qv::api {
namespace {

using testing::FakeApi;
namespace http = boost::beast::http;
using async::Task;

class StringBody final : public BodySource {
 public:
  explicit StringBody(std::string body) : body_(std::move(body)) {}
  bool read = false;
  Task<std::expected<std::string, BodyReadError>> read_body(std::size_t limit) override {
    read = true;
    if (body_.size() > limit) co_return std::unexpected(BodyReadError{true, {}});
    co_return body_;
  }

 private:
  std::string body_;
};

struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers = {{"Host", "localhost:7780"}};
  std::string body;
};

struct Served {
  ApiResponse response;
  bool body_read = false;
};

class ApiRouterTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  ApiRouter router = build_api_router(api);

  Served serve(const Request& r) {
    http::request<http::empty_body> req;
    req.method_string(r.method);
    req.target(r.target);
    for (const auto& [k, v] : r.headers) req.insert(k, v);
    StringBody body(r.body);
    boost::asio::io_context io;
    std::optional<ApiResponse> out;
    boost::asio::co_spawn(io, router.serve(req, body), [&](std::exception_ptr e, ApiResponse resp) {
      if (e) std::rethrow_exception(e);
      out = std::move(resp);
    });
    io.run();
    return {std::move(out).value(), body.read};
  }

  std::string last_call() const { return api->calls.empty() ? "" : api->calls.back(); }
};

std::string allow(const ApiResponse& r) {
  for (const auto& [k, v] : r.headers) {
    if (k == "Allow") return v;
  }
  return "";
}

TEST_F(ApiRouterTest, RoutesAnswer404And405WithoutReachingTheApi) {
  struct Row {
    const char* method;
    const char* target;
    unsigned status;
    const char* allow;
  };
  const Row rows[] = {
      {"GET", "/agents/", 404, ""},
      {"PUT", "/agents", 405, "GET,HEAD"},
      {"OPTIONS", "/sessions", 405, "GET,HEAD,POST"},
      {"GET", "/agents/abc", 405, "DELETE"},
      {"GET", "/catalog/refresh", 405, "POST"},
      {"DELETE", "/sessions", 405, "GET,HEAD,POST"},
      {"DELETE", "/model-option-order", 405, "GET,HEAD,POST"},
      {"POST", "/agents/x/install/y", 404, ""},
      {"GET", "/nope", 404, ""},
      {"GET", "/sessions/", 404, ""},
      {"GET", "agents", 404, ""},
      {"GET", "/", 404, ""},
      {"GET", "http://h", 404, ""},
      {"GET", "http://h/agents/", 404, ""},
      {"PUT", "http://h/agents", 405, "GET,HEAD"},
      {"GET", "ftp://h/agents", 404, ""},
      {"GET", "h/agents", 404, ""},
  };
  for (const Row& r : rows) {
    Served s = serve({r.method, r.target, {}});  // no Host: routing comes first
    EXPECT_EQ(s.response.status, r.status) << r.method << " " << r.target;
    EXPECT_EQ(allow(s.response), r.allow) << r.method << " " << r.target;
    EXPECT_EQ(s.response.body, "");
    EXPECT_FALSE(s.response.content_type);
  }
  EXPECT_TRUE(api->calls.empty());
}

TEST_F(ApiRouterTest, EveryOperationIsReachedWithItsRecords) {
  struct Row {
    Request request;
    const char* call;
    const char* reply;
  };
  const std::string json = "application/json";
  const Row rows[] = {
      {{"GET", "/agents"}, "get_agents nocred", R"([{"id":"a","name":"A","available":true}])"},
      {{"DELETE", "/agents/a%20b"}, "remove_agent a b", R"({"ok":true,"agent_id":"a b"})"},
      {{"POST", "/agents/x/install"}, "install_agent x", R"({"queued":true,"agent_id":"x"})"},
      {{"POST", "/agents/x/update"}, "update_agent x", R"({"queued":true,"agent_id":"x"})"},
      {{"GET", "/catalog"}, "get_catalog", R"({"agents":[],"meta":{"source":"","fetched_at":""}})"},
      {{"POST", "/catalog/refresh", {{"Host", "h"}}, "junk"},
       "refresh_catalog",
       R"({"agents":[],"meta":{"source":"","fetched_at":""}})"},
      {{"GET", "/dir?path=a+b%2Fc"}, "list_dir a b/c", R"({"path":"a b/c","entries":[]})"},
      {{"GET", "/launch-prefs?agent_id=a&cwd="}, "get_launch_prefs a", R"({"agent_id":"a","prefs":{}})"},
      {{"GET", "/model-option-order?scope=global"}, "get_model_option_order global", "{}"},
      {{"POST",
        "/model-option-order",
        {{"Host", "h"}, {"Content-Type", "application/json"}},
        R"({"scope":"g","config_id":"m","values":["x","y"]})"},
       R"(set_model_option_order {"scope":"g","config_id":"m","values":["x","y"]})",
       R"({"m":["x","y"]})"},
      {{"GET", "/recent-project-launches"}, "get_recent_project_launches", "[]"},
      {{"GET", "/sessions?daemon_id=d"}, "get_sessions d", "[]"},
      {{"POST",
        "/sessions",
        {{"Host", "h"}, {"Content-Type", "Application/JSON; charset=utf-8"}},
        R"({"agent_id":"a","cwd":"/p","persist":null})"},
       R"(create_session {"agent_id":"a","cwd":"/p"})",
       nullptr},
      {{"DELETE", "/sessions/abc%26x"}, "delete_session abc&x", R"({"ok":true,"session_id":"abc&x"})"},
      {{"DELETE", "/sessions/a+b"}, "delete_session a+b", R"({"ok":true,"session_id":"a+b"})"},
      {{"POST", "/sessions//cancel", {{"Host", "h"}, {"Content-Type", "application/merge-patch+json"}}, "null"},
       "cancel_session [] none",
       R"({"ok":true,"session_id":""})"},
      {{"POST", "/sessions/a%2Fb/cancel", {{"Host", "h"}, {"Content-Type", "application/json"}}, "{}"},
       "cancel_session [a/b] {}",
       R"({"ok":true,"session_id":"a/b"})"},
      {{"POST", "/sessions/s/commit"}, "commit_session s", R"({"ok":true,"session_id":"s"})"},
      {{"GET", "/sessions/s/history?limit=5&before="}, "load_history s 5", nullptr},
      {{"GET", "/sessions/s/turn?event_index=%2B7"}, "load_turn s 7", nullptr},
      {{"GET", "/version"}, "get_version GET localhost:7780", R"({"version":"0.1.144","update_available":false})"},
      {{"HEAD", "/version"}, "get_version HEAD localhost:7780", R"({"version":"0.1.144","update_available":false})"},
      // The absolute form a client speaking through a proxy sends.
      {{"GET", "http://127.0.0.1:7780/version"}, "get_version GET localhost:7780", nullptr},
      {{"GET", "HTTP://h/dir?path=a+b"}, "list_dir a b", nullptr},
      {{"DELETE", "https://h:1/sessions/abc%26x"}, "delete_session abc&x", nullptr},
  };
  for (const Row& r : rows) {
    Served s = serve(r.request);
    EXPECT_EQ(s.response.status, 200u) << r.request.target << " " << s.response.body;
    EXPECT_EQ(s.response.content_type, json) << r.request.target;
    if (r.reply) {
      EXPECT_EQ(s.response.body, r.reply) << r.request.target;
    }
    EXPECT_EQ(last_call(), r.call);
  }
  EXPECT_EQ(api->calls.size(), std::size(rows));
}

TEST(OriginForm, AnAbsoluteFormTargetGivesItsPathAndQuery) {
  const std::pair<const char*, const char*> cases[] = {
      {"/version", "/version"},
      {"/dir?path=/x", "/dir?path=/x"},
      {"http://127.0.0.1:7780/version", "/version"},
      {"Http://h/dir?path=http://x", "/dir?path=http://x"},
      {"https://[::1]:7780/a/b?c", "/a/b?c"},
      {"http://h", "/"},
      {"http://h?x=1", "/?x=1"},
      {"http://user@h/p#frag", "/p"},
      {"ftp://h/agents", "ftp://h/agents"},
      {"*", "*"},
      {"agents", "agents"},
  };
  for (const auto& [target, form] : cases) EXPECT_EQ(origin_form(target), form) << target;
}

TEST_F(ApiRouterTest, ExtractionRejectionsComeFirstInTheirOrder) {
  struct Row {
    Request request;
    unsigned status;
    const char* body;
    bool body_read;
  };
  const char* kPlain = "text/plain; charset=utf-8";
  const Row rows[] = {
      {{"GET", "/sessions/s/turn?x=%", {}}, 400, "Header of type `host` was missing", false},
      {{"GET", "/agents", {{"Host", ""}}}, 400, "invalid HTTP header (host)", false},
      {{"GET", "/agents", {{"Host", "a b"}}}, 400, "invalid HTTP header (host)", false},
      {{"POST", "/sessions/%FF/cancel?event_index=x"}, 400, "Invalid URL: Invalid UTF-8 in `id`", false},
      {{"GET", "/sessions/s1/turn"}, 400, "Failed to deserialize query string: missing field `event_index`", false},
      {{"GET", "/sessions/s1/turn?event_index=+7"},
       400,
       "Failed to deserialize query string: event_index: invalid digit found in string",
       false},
      {{"GET", "/dir"}, 400, "Failed to deserialize query string: missing field `path`", false},
      {{"GET", "/agents?daemon_id=a&daemon_id=b"},
       400,
       "Failed to deserialize query string: daemon_id: unsupported value",
       false},
      {{"POST", "/sessions", {{"Host", "h"}}, R"({"agent_id":"a","cwd":"c"})"},
       415,
       "Expected request with `Content-Type: application/json`",
       false},
      {{"POST", "/sessions/abc/cancel", {{"Host", "h"}}, ""},
       415,
       "Expected request with `Content-Type: application/json`",
       false},
      {{"POST", "/sessions", {{"Host", "h"}, {"Content-Type", "text/json"}}, "{}"},
       415,
       "Expected request with `Content-Type: application/json`",
       false},
      {{"POST", "/sessions", {{"Host", "h"}, {"Content-Type", "application/jsonx"}}, "{}"},
       415,
       "Expected request with `Content-Type: application/json`",
       false},
      {{"POST", "/sessions", {{"Host", "h"}, {"Content-Type", "application/json"}}, std::string(2'097'153, ' ')},
       413,
       "Failed to buffer the request body: length limit exceeded",
       true},
      {{"POST", "/sessions", {{"Host", "h"}, {"Content-Type", "application/json"}}, R"({"agent_id":"x"})"},
       422,
       "Failed to deserialize the JSON body into the target type: missing field `cwd` at line 1 column 16",
       true},
      {{"POST", "/sessions", {{"Host", "h"}, {"Content-Type", "application/json"}}, R"({"agent_id":"x","cwd":"c"} 1)"},
       400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 28",
       true},
      {{"POST", "/sessions/abc/cancel", {{"Host", "h"}, {"Content-Type", "application/json"}}, ""},
       400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0",
       true},
      {{"POST",
        "/model-option-order",
        {{"Host", "h"}, {"Content-Type", "application/json"}},
        R"({"scope":"s","config_id":"c","values":["a","b",3]})"},
       422,
       "Failed to deserialize the JSON body into the target type: values[2]: invalid type: integer `3`, expected a "
       "string at line 1 column 48",
       true},
  };
  for (const Row& r : rows) {
    Served s = serve(r.request);
    EXPECT_EQ(s.response.status, r.status) << r.request.target;
    EXPECT_EQ(s.response.body, r.body) << r.request.target;
    EXPECT_EQ(s.response.content_type, std::optional<std::string>(kPlain)) << r.request.target;
    EXPECT_EQ(s.body_read, r.body_read) << r.request.target;
  }
  EXPECT_TRUE(api->calls.empty());
  // A body of exactly the limit is read (and then fails as JSON, not size).
  Served at_limit =
      serve({"POST", "/sessions", {{"Host", "h"}, {"Content-Type", "application/json"}}, std::string(2'097'152, ' ')});
  EXPECT_EQ(at_limit.response.status, 400u);
}

TEST_F(ApiRouterTest, CredentialHeaderIsCarriedOrRefused) {
  Served s = serve({"GET", "/agents", {{"Host", "h"}, {"X-Quillvane-Credential", "a\tb"}}});
  EXPECT_EQ(s.response.status, 200u);
  EXPECT_EQ(last_call(), "get_agents cred=a\tb");
  serve({"GET", "/agents", {{"Host", "h"}, {"x-quillvane-credential", ""}}});
  EXPECT_EQ(last_call(), "get_agents cred=");

  const size_t before = api->calls.size();
  s = serve({"GET", "/agents", {{"Host", "h"}, {"x-quillvane-credential", "ab\xE9"}}});
  EXPECT_EQ(s.response.status, 400u);
  EXPECT_FALSE(s.response.content_type);
  EXPECT_EQ(
      s.response.body,
      R"(Invalid header X-Quillvane-Credential - Unable to convert header "ab\xe9" to failed to convert header to a str)");
  EXPECT_EQ(api->calls.size(), before);
}

TEST_F(ApiRouterTest, ValidationReportIsA400WithoutContentType) {
  Served s = serve({"POST",
                    "/sessions",
                    {{"Host", "h"}, {"Content-Type", "application/json"}},
                    R"({"agent_id":"a","cwd":"<b>x</b>"})"});
  EXPECT_EQ(s.response.status, 400u);
  EXPECT_FALSE(s.response.content_type);
  EXPECT_EQ(s.response.body, R"(body.cwd: Validation error: xss detected [{"value": String("<b>x</b>")}])");
  s = serve({"POST",
             "/model-option-order",
             {{"Host", "h"}, {"Content-Type", "application/json"}},
             R"({"scope":"s","config_id":"c","values":["<b>","<i>"]})"});
  EXPECT_EQ(s.response.status, 400u);
  EXPECT_EQ(s.response.body,
            R"(body.values: Validation error: xss detected [{"value": Array [String("<b>"), String("<i>")]}])");
  EXPECT_TRUE(api->calls.empty());
}

TEST_F(ApiRouterTest, FailedOperationIsAnEmpty500AndOneLogLine) {
  api->fail = true;
  core::log::LogCapture capture("info");
  Served s = serve({"GET", "/sessions/nope/history"});
  EXPECT_EQ(s.response.status, 500u);
  EXPECT_EQ(s.response.body, "");
  EXPECT_FALSE(s.response.content_type);
  EXPECT_TRUE(s.response.headers.empty());
  EXPECT_TRUE(capture.contains("Unhandled error: ()"));
  EXPECT_TRUE(capture.contains("quillvane_api::apis"));
}

}  // namespace
}  // namespace qv::api
