// The router's frame without the routes: methods, literal paths, templates,
// capture decoding and its encoder, and the reading of query and body values.
#include <gtest/gtest.h>

#include "json/reader.h"
#include "router/request_fields.h"
#include "router/route_match.h"
#include "router/route_table.h"

namespace qv::router {
namespace {

using json::Json;

TEST(RouteMatch, MethodsAreUpperCasedByteForByte) {
  EXPECT_EQ(normalize_method("get"), "GET");
  EXPECT_EQ(normalize_method("Get"), "GET");
  EXPECT_EQ(normalize_method("dElEtE"), "DELETE");
  EXPECT_EQ(normalize_method("get "), "GET ");
  EXPECT_EQ(normalize_method("g\xC3\xA9t"), "G\xC3\xA9T");  // non-ASCII stays
  EXPECT_EQ(normalize_method(""), "");
}

TEST(RouteMatch, TemplateTable) {
  struct Case {
    const char* path;
    const char* route_template;
    std::optional<std::string> capture;
  };
  const Case cases[] = {
      {"/sessions/x", "/sessions/:id", "x"},
      {"/sessions/", "/sessions/:id", ""},
      {"/sessions", "/sessions/:id", std::nullopt},
      {"/sessions/x/", "/sessions/:id", std::nullopt},  // a trailing "/" adds a segment
      {"/sessions/x/history", "/sessions/:id/history", "x"},
      {"/sessions/x/History", "/sessions/:id/history", std::nullopt},
      {"/sessions//history", "/sessions/:id/history", ""},
      {"/Sessions/x", "/sessions/:id", std::nullopt},
      {"sessions/x", "/sessions/:id", std::nullopt},
      {"", "/sessions/:id", std::nullopt},
      {"/agents/catalog/refresh", "/agents/:id/install", std::nullopt},
      {"/agents/catalog/install", "/agents/:id/install", "catalog"},
      {"/sessions/a%2Fb", "/sessions/:id", "a/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_route_template(c.path, c.route_template), c.capture) << c.path << " " << c.route_template;
  }
}

TEST(RouteMatch, CapturesAreFormDecodedOnce) {
  struct Case {
    const char* segment;
    const char* capture;
  };
  const Case cases[] = {
      {"abc", "abc"},
      {"a%20b", "a b"},
      {"a+b", "a b"},
      {"a=b", "a"},
      {"a&b", "a"},
      {"&&a=1&b", "a"},
      {"=b", ""},
      {"&&", "&&"},  // no non-empty piece: unchanged
      {"", ""},
      {"%zz", "%zz"},
      {"%4", "%4"},
      {"%", "%"},
      {"100%", "100%"},
      {"%41%6a", "Aj"},
      {"%2B", "+"},
      {"a%2Bb", "a+b"},
      {"%25", "%"},
      {"%252B", "%2B"},  // decoded once only
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},            // invalid UTF-8 becomes U+FFFD
      {"a%C3", "a\xEF\xBF\xBD"},
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate's bytes
      {"\xC3\xA9", "\xC3\xA9"},
      {"%2D", "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_route_capture(c.segment), c.capture) << c.segment;
}

TEST(RouteMatch, EncodedIdsRoundTripThroughTheTemplate) {
  const char* ids[] = {"plain-id_1.0~", "a+b", "a b", "100%", "a&b=c", "=", "&", "%zz", "%2B",
                       "caf\xC3\xA9", "\xF0\x9F\x98\x80", "?x=1", "#frag", "", "  ", "+%+", "a;b,c"};
  for (const char* id : ids) {
    const std::string path = "/sessions/" + encode_route_capture(id);
    EXPECT_EQ(match_route_template(path, "/sessions/:id"), std::string(id)) << path;
    auto matched = match_management_route("DELETE", path);
    ASSERT_TRUE(matched) << path;
    EXPECT_EQ(matched->route, Route::DeleteSession);
    EXPECT_EQ(matched->capture, id);
  }
  EXPECT_EQ(encode_route_capture("a b+c/d\xC3\xA9"), "a%20b%2Bc/d%C3%A9");
  // An id holding "/" keeps it, and so reaches no session route.
  EXPECT_FALSE(match_management_route("DELETE", "/sessions/" + encode_route_capture("a/b")));
  EXPECT_FALSE(match_management_route("GET", "/sessions/" + encode_route_capture("a/b") + "/history"));
}

TEST(RouteTable, EveryRowAndItsNeighbours) {
  struct Case {
    const char* method;
    const char* path;
    std::optional<Route> route;
    const char* capture = "";
  };
  const Case cases[] = {
      {"GET", "/sessions", Route::ListSessions},
      {"POST", "/sessions", Route::StartSession},
      {"PUT", "/sessions", std::nullopt},
      {"GET", "/version", Route::Version},
      {"POST", "/version", std::nullopt},
      {"DELETE", "/sessions/s1", Route::DeleteSession, "s1"},
      {"GET", "/sessions/s1", std::nullopt},
      {"POST", "/sessions/s1/commit", Route::CommitSession, "s1"},
      {"POST", "/sessions/s1/cancel", Route::CancelSession, "s1"},
      {"GET", "/sessions/s1/history", Route::SessionHistory, "s1"},
      {"POST", "/sessions/s1/history", std::nullopt},
      {"GET", "/sessions/s1/turn", Route::SessionTurn, "s1"},
      {"DELETE", "/sessions/s1/turn", std::nullopt},
      {"GET", "/agents", Route::ListAgents},
      {"GET", "/agents/", std::nullopt},
      {"GET", "/catalog", Route::Catalog},
      {"POST", "/catalog", std::nullopt},
      {"POST", "/catalog/refresh", Route::RefreshCatalog},
      {"GET", "/catalog/refresh", std::nullopt},
      {"POST", "/agents/catalog/refresh", Route::RefreshCatalog},
      {"GET", "/agents/catalog/refresh", std::nullopt},
      {"DELETE", "/agents/catalog/refresh", std::nullopt},
      {"POST", "/agents/kimi/install", Route::InstallAgent, "kimi"},
      {"POST", "/agents/kimi/update", Route::InstallAgent, "kimi"},
      {"GET", "/agents/kimi/install", std::nullopt},
      {"DELETE", "/agents/kimi/update", std::nullopt},
      {"POST", "/agents/catalog/install", Route::InstallAgent, "catalog"},
      {"POST", "/agents/a%2Db/install", Route::InstallAgent, "a-b"},
      {"DELETE", "/agents/kimi", Route::RemoveAgent, "kimi"},
      {"DELETE", "/agents/catalog", Route::RemoveAgent, "catalog"},
      {"DELETE", "/agents/", Route::RemoveAgent, ""},
      {"GET", "/dir", Route::ListDir},
      {"POST", "/dir", std::nullopt},
      {"GET", "/dir/", std::nullopt},
      {"GET", "/launch-prefs", Route::LaunchPrefs},
      {"GET", "/model-option-order", Route::ReadModelOptionOrder},
      {"POST", "/model-option-order", Route::StoreModelOptionOrder},
      {"DELETE", "/model-option-order", std::nullopt},
      {"GET", "/recent-project-launches", Route::RecentProjectLaunches},
      {"GET", "/sessions/", std::nullopt},
      {"DELETE", "/sessions/", Route::DeleteSession, ""},
      {"GET", "/Sessions", std::nullopt},
      {"GET", "/sessions?x=1", std::nullopt},
      {"GET", "", std::nullopt},
      {"GET ", "/sessions", std::nullopt},
      {"GET", "/dirs", std::nullopt},  // same length as no literal
      {"GET", "/versio", std::nullopt},
  };
  for (const Case& c : cases) {
    auto matched = match_management_route(c.method, c.path);
    ASSERT_EQ(matched.has_value(), c.route.has_value()) << c.method << " " << c.path;
    if (!matched) continue;
    EXPECT_EQ(matched->route, *c.route) << c.method << " " << c.path;
    EXPECT_EQ(matched->capture, c.capture) << c.method << " " << c.path;
  }
}

TEST(RequestFields, QueryIntegers) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"7", 7},
      {"+7", 7},
      {"-0", 0},
      {"-5", -5},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {"abc", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_query_integer<std::int64_t>(c.text), c.value) << c.text;
  EXPECT_EQ(parse_query_integer<std::int32_t>("2147483647"), INT32_MAX);
  EXPECT_EQ(parse_query_integer<std::int32_t>("2147483648"), std::nullopt);

  const Query query{{"a", "12"}, {"b", "x"}, {"e", ""}};
  EXPECT_EQ(query_integer<std::int64_t>(query, "a"), 12);
  EXPECT_EQ(query_integer<std::int64_t>(query, "b"), std::nullopt);
  EXPECT_EQ(query_integer<std::int64_t>(query, "missing"), std::nullopt);
  EXPECT_EQ(query_text(query, "e"), "");  // empty counts as present
  EXPECT_EQ(query_text(query, "missing"), std::nullopt);
}

TEST(RequestFields, BodyFieldsOfTheWrongKindCountAsAbsent) {
  const Body object = *json::parse(R"({"t":"x","n":1,"f":false,"l":[1],"o":{},"z":null})");
  EXPECT_EQ(body_text(object, "t"), "x");
  EXPECT_EQ(body_text(object, "n"), std::nullopt);
  EXPECT_EQ(body_text(object, "z"), std::nullopt);
  EXPECT_FALSE(body_flag(object, "f", true));
  EXPECT_TRUE(body_flag(object, "t", true));
  EXPECT_TRUE(body_list(object, "l"));
  EXPECT_FALSE(body_list(object, "o"));
  EXPECT_TRUE(body_object(object, "o"));
  EXPECT_FALSE(body_object(object, "l"));
  for (const char* text : {"null", "[{\"t\":\"x\"}]", "\"t\"", "1", "true"}) {
    const Body other = *json::parse(text);
    EXPECT_EQ(body_text(other, "t"), std::nullopt) << text;
    EXPECT_TRUE(body_flag(other, "t", true)) << text;
    EXPECT_FALSE(body_field(other, "t")) << text;
  }
  EXPECT_FALSE(body_field(Body{}, "t"));
}

}  // namespace
}  // namespace qv::router
