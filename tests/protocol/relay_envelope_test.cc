// The relay frame: reading with its refusals, writing with exact member order.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/writer.h"
#include "protocol/relay_envelope.h"

namespace qv::protocol {
namespace {

std::string envelope_outcome(std::string_view text) {
  auto r = parse_relay_envelope(text);
  if (!r) return r.error().text();
  return "ok:" + write_relay_envelope(*r);
}

TEST(RelayEnvelope, Reading) {
  const std::string deep_payload = std::string(126, '[') + std::string(126, ']');
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');
  struct Case {
    std::string input;
    std::string want;  // "ok:" and the envelope written again, or the error text
  };
  const Case cases[] = {
      {R"({"type":"relay_config"})", R"(ok:{"type":"relay_config"})"},
      {R"({"type":"client_message","client_id":"c1","payload":null})",
       R"(ok:{"type":"client_message","client_id":"c1"})"},
      {R"({"extra":[{"a":[1,{"b":null}]}],"type":"client_message","client_id":"c1","payload":{"t":"auth"}})",
       R"(ok:{"type":"client_message","client_id":"c1","payload":{"t":"auth"}})"},
      {R"({"payload":{"z":1,"a":2},"id":"7","type":"x"})", R"(ok:{"id":"7","type":"x","payload":{"z":1,"a":2}})"},
      {R"({"type":"a","type":"b"})", "duplicate field `type` at line 1 column 18"},
      {R"({"type":"a","payload":1,"payload":2})", "duplicate field `payload` at line 1 column 33"},
      {R"({"client_id":"c"})", "missing field `type` at line 1 column 17"},
      {R"({"type":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"type":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"type":"x","id":7})", "invalid type: integer `7`, expected a string at line 1 column 18"},
      {R"({"type":"x","id":null})", R"(ok:{"type":"x"})"},
      {R"(["r1","rest_request",null,null,{"method":"GET","path":"/"}])",
       R"(ok:{"id":"r1","type":"rest_request","payload":{"method":"GET","path":"/"}})"},
      {R"(["r1","rest_request",null,null])",
       "invalid length 4, expected struct RelayEnvelope with 6 elements at line 1 column 31"},
      {R"(["r1","rest_request",null,null,null,null,null])", "trailing characters at line 1 column 42"},
      {R"(["r1","x",null,null,null,["error","s1"]])",
       R"(ok:{"id":"r1","type":"x","notify":{"kind":"error","session_id":"s1"}})"},
      {"{\"type\":\"x\"}  \n", R"(ok:{"type":"x"})"},
      {R"({"type":"x"}!)", "trailing characters at line 1 column 13"},
      {R"("x")", "invalid type: string \"x\", expected struct RelayEnvelope at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"type":"x","payload":)" + deep_payload + "}", R"(ok:{"type":"x","payload":)" + deep_payload + "}"},
      {R"({"type":"x","payload":)" + too_deep + "}", "recursion limit exceeded at line 1 column 149"},
      {R"({"type":"x","notify":{"kind":"turn_done","session_id":"s1"}})",
       R"(ok:{"type":"x","notify":{"kind":"turn_done","session_id":"s1"}})"},
      {R"({"type":"x","notify":{"session_id":"s1","x":1,"kind":{"error":null}}})",
       R"(ok:{"type":"x","notify":{"kind":"error","session_id":"s1"}})"},
      {R"({"type":"x","notify":{"kind":"Permission","session_id":"s1"}})",
       "unknown variant `Permission`, expected one of `permission`, `turn_done`, `error` at line 1 column 41"},
      {R"({"type":"x","notify":{"kind":{"error":1},"session_id":"s1"}})",
       "invalid type: integer `1`, expected unit variant at line 1 column 39"},
      {R"({"type":"x","notify":{"kind":5,"session_id":"s1"}})", "expected value at line 1 column 30"},
      {R"({"type":"x","notify":{"kind":{"error":null,"turn_done":null},"session_id":"s1"}})",
       "expected value at line 1 column 42"},
      {R"({"type":"x","notify":{"kind":"error"}})", "missing field `session_id` at line 1 column 37"},
      {R"({"type":"x","notify":{"kind":"error","session_id":null}})",
       "invalid type: null, expected a string at line 1 column 54"},
      {R"({"type":"x","notify":{"kind":"error","kind":"error","session_id":"s"}})",
       "duplicate field `kind` at line 1 column 43"},
      {R"({"type":"x","notify":["error"]})",
       "invalid length 1, expected struct NotifyHint with 2 elements at line 1 column 30"},
      {R"({"type":"x","notify":null})", R"(ok:{"type":"x"})"},
      // An unknown member is skipped whatever its depth, but must still be well-formed.
      {R"({"type":"x","extra":)" + std::string(100000, '[') + std::string(100000, ']') + "}", R"(ok:{"type":"x"})"},
      {R"({"type":"x","extra":)" + std::string(5000, '[') + "}", "expected value at line 1 column 5021"},
      {R"({"extra":{{"a":1}})", "key must be a string at line 1 column 11"},
      {R"({"type":"x","extra":[{"a":[1,"s",true,null,-2.5e3]},{}],"more":{"k":[]}})", R"(ok:{"type":"x"})"},
      {R"({"type":"x","extra":[1,]})", "trailing comma at line 1 column 24"},
      {R"({"type":"x","extra":[1 2]})", "expected `,` or `]` at line 1 column 24"},
      {R"({"type":"x","extra":{"a" 1}})", "expected `:` at line 1 column 26"},
      {R"({"type":"x","extra":{"a":01}})", "invalid number at line 1 column 27"},
      {R"({"type":"x","extra":[tru]})", "expected ident at line 1 column 25"},
      {R"({"type":"x","extra":[)", "EOF while parsing a list at line 1 column 21"},
      {R"({"type":"x","extra":)", "EOF while parsing a value at line 1 column 20"},
      {R"({"type":"x","extra":[1)", "EOF while parsing a list at line 1 column 22"},
      {R"({"type":"x","extra":"\q"})", "invalid escape at line 1 column 23"},
      {R"({"type":"x","extra":{"a":[[[{"b":[]}]]]}})", R"(ok:{"type":"x"})"},
      // Inside known members the budget holds.
      {R"({"type":"x","notify":{"kind":"error","session_id":"s","x":)" + std::string(200, '[') + "}}",
       "recursion limit exceeded at line 1 column 184"},
      // A repeated payload member keeps the place of its first occurrence and its last value.
      {R"({"type":"x","payload":{"a":1,"b":2,"a":3}})", R"(ok:{"type":"x","payload":{"a":3,"b":2}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(envelope_outcome(c.input), c.want) << c.input;
}

TEST(RelayEnvelope, ReadNotifyKind) {
  EXPECT_EQ(read_notify_kind(R"("turn_done")"), NotifyKind::TurnDone);
  EXPECT_EQ(read_notify_kind(R"( {"turn_done":null} )"), NotifyKind::TurnDone);
  EXPECT_EQ(read_notify_kind(R"("permission")"), NotifyKind::Permission);
  struct Case {
    std::string_view input;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"turn_done":1})", "invalid type: integer `1`, expected unit variant at line 1 column 14"},
      {R"({"turn_done":null,"error":null})", "expected value at line 1 column 17"},
      {R"("TURN_DONE")", "unknown variant `TURN_DONE`, expected one of `permission`, `turn_done`, `error` at line 1 "
                       "column 11"},
      {R"("Error")", "unknown variant `Error`, expected one of `permission`, `turn_done`, `error` at line 1 column 7"},
      {R"({"Error":null})", "unknown variant `Error`, expected one of `permission`, `turn_done`, `error` at line 1 "
                           "column 8"},
      {"5", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {R"(["error"])", "expected value at line 1 column 1"},
      {"{}", "expected value at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = read_notify_kind(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().text(), c.error) << c.input;
  }
}

TEST(RelayEnvelope, Writing) {
  RelayEnvelope only;
  only.type = "relay_config";
  EXPECT_EQ(write_relay_envelope(only), R"({"type":"relay_config"})");

  RelayEnvelope e;
  e.payload = json::Json::parse(R"({"b":1,"a":[null,"x"]})");
  e.type = "pair_begin";
  e.id = "q1";
  EXPECT_EQ(write_relay_envelope(e), R"({"id":"q1","type":"pair_begin","payload":{"b":1,"a":[null,"x"]}})");

  json::Json msg = json::Json::object();
  msg["t"] = "auth_ok";
  EXPECT_EQ(write_relay_envelope(daemon_message_envelope("c1", msg)),
            R"({"type":"daemon_message","target_client_id":"c1","payload":{"t":"auth_ok"}})");

  json::Json perm = json::Json::object();
  perm["t"] = "permission_request";
  perm["session_id"] = "s1";
  perm["request_id"] = "r";
  EXPECT_EQ(write_relay_envelope(daemon_message_envelope("c1", perm)),
            R"({"type":"daemon_message","target_client_id":"c1",)"
            R"("payload":{"t":"permission_request","session_id":"s1","request_id":"r"},)"
            R"("notify":{"kind":"permission","session_id":"s1"}})");

  std::string appended = "x";
  write_notify_hint({NotifyKind::TurnDone, "s\"1"}, appended);
  EXPECT_EQ(appended, R"(x{"kind":"turn_done","session_id":"s\"1"})");

  // Every member is escaped; invalid UTF-8 never stops a write.
  RelayEnvelope odd;
  odd.type = "daemon_message";
  odd.target_client_id = "c\n\x01";
  odd.payload = json::Json::object({{"t", "error"}, {"message", "bad \xff byte"}});
  std::string text;
  EXPECT_NO_THROW(text = write_relay_envelope(odd));
  EXPECT_TRUE(text.starts_with(R"({"type":"daemon_message","target_client_id":"c\n\u0001")")) << text;
  EXPECT_TRUE(json::parse(text).has_value()) << text;
}

// The hint a daemon_message carries, as the rule gives it and as it stands in
// the written envelope.
TEST(RelayEnvelope, NotifyHintRule) {
  struct Case {
    const char* payload;  // compact, as the envelope writes it
    const char* notify;   // the "notify" member, or nullptr for none
  };
  const Case cases[] = {
      {R"({"t":"permission_request","session_id":"s1"})", R"({"kind":"permission","session_id":"s1"})"},
      {R"({"t":"error","session_id":"s1","message":"m"})", R"({"kind":"error","session_id":"s1"})"},
      {R"({"t":"error","message":"m"})", nullptr},
      {R"({"t":"error","session_id":7})", nullptr},
      {R"({"t":"turn_done","session_id":"s1"})", nullptr},
      {R"({"t":5,"session_id":"s1"})", nullptr},
      {R"({"session_id":"s1"})", nullptr},
      {R"(["permission_request","s1"])", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const json::Json payload = json::Json::parse(c.payload);
    std::string hint;
    if (auto h = notify_hint_for(payload)) write_notify_hint(*h, hint);
    EXPECT_EQ(hint, c.notify ? c.notify : "");
    EXPECT_EQ(write_relay_envelope(daemon_message_envelope("c", payload)),
              std::string(R"({"type":"daemon_message","target_client_id":"c","payload":)") + c.payload +
                  (c.notify ? std::string(R"(,"notify":)") + c.notify : "") + "}");
  }
}

TEST(RelayEnvelope, RestRequestAndResponse) {
  auto read = [](std::string_view text) { return read_rest_request(json::Json::parse(text)); };
  auto r = read(R"({"method":"GET","path":"/version"})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->query.empty());
  EXPECT_FALSE(r->body);
  EXPECT_FALSE(r->credential);
  r = read(R"(["GET","/sessions"])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "/sessions");
  r = read(R"({"method":"POST","path":"/s","query":{"limit":"5"},"body":null,"credential":"k"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->query.at("limit"), "5");
  EXPECT_FALSE(r->body);
  EXPECT_EQ(r->credential, "k");
  // A member repeated in the envelope text arrives reduced to its last value.
  auto env = parse_relay_envelope(R"({"type":"rest_request","id":"1","payload":{"method":"GET","method":"PUT","path":"/"}})");
  ASSERT_TRUE(env);
  EXPECT_EQ(read_rest_request(*env->payload)->method, "PUT");

  struct Case {
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"method":"GET","path":"/","query":{"limit":5}})", "query.limit: invalid type: integer `5`, expected a string"},
      {R"({"method":"GET","path":"/","query":null})", "query: invalid type: null, expected a map"},
      {R"(["GET"])", "invalid length 1, expected struct RestRequest with 5 elements"},
      {R"(["GET","/",{},null,null,null])", "invalid length 6, expected fewer elements in array"},
      {R"({"path":"/"})", "missing field `method`"},
      {R"("GET /")", "invalid type: string \"GET /\", expected struct RestRequest"},
      {R"({"method":"GET","path":"/","credential":5})", "credential: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto got = read(c.input);
    ASSERT_FALSE(got) << c.input;
    EXPECT_EQ(got.error().text_with_path(), c.want) << c.input;
  }
  EXPECT_EQ(json::dump(rest_response_to_json({404, json::Json::parse(R"({"error":"not_found"})")})),
            R"({"status":404,"body":{"error":"not_found"}})");
}

TEST(RelayEnvelope, TypeLists) {
  EXPECT_EQ(envelope_type::kFromRelay.size(), 7u);
  EXPECT_EQ(envelope_type::kToRelay.size(), 9u);
  EXPECT_EQ(envelope_type::kClientDisconnect.size(), 17u);
}

}  // namespace
}  // namespace qv::protocol
