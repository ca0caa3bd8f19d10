// The general reading rules of phone messages: tag, forms, positions, depth.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/reader.h"
#include "protocol/client_message.h"
#include "support/tagged_union_cases.h"

namespace qv::protocol {
namespace {

std::string outcome(const ReadResult& r) {
  return r ? "ok:" + std::string(client_message_tag(*r)) : r.error().text();
}

std::string read_text(std::string_view text) { return outcome(parse_client_to_daemon_text(text)); }

std::string read_value(std::string_view text) {
  auto j = json::parse(text);
  if (!j) return "unparsable: " + j.error().text();
  return outcome(client_to_daemon_from_value(std::move(*j)));
}

constexpr std::string_view kAllTags =
    "one of `auth`, `list_dir`, `get_recent_project_launches`, `start_session`, `prompt`, "
    "`permission_response`, `attach_session`, `load_turn_detail`, `load_session_history`, "
    "`load_session_turn`, `set_mode`, `set_config_option`, `set_live_preview`, `get_model_option_order`, "
    "`set_model_option_order`, `delete_session`, `cancel`, `interrupt`, `reject_changes`, "
    "`terminal_launch_options_request`, `terminal_rescan`, `terminal_start`, `terminal_input`, "
    "`terminal_resize`, `terminal_interrupt`, `terminal_stop`, `terminal_attach`, `terminal_list`, "
    "`register_push_token`, `unregister_push_token`, `e2ee_enroll`, `e2ee_hs1`, `enc`, `rest_request`";

struct Case {
  std::string_view input;
  std::string want;  // "ok:<tag>" or the error text
};

TEST(ClientMessage, TextFormRules) {
  for (const auto& c : test_support::tagged_union_cases("ClientToDaemon", kAllTags)) {
    EXPECT_EQ(read_text(c.text), c.want) << c.text;
  }
  const Case cases[] = {
      {R"("auth")", "invalid type: string \"auth\", expected internally tagged enum ClientToDaemon at line 1 column 6"},
      {"5", "invalid type: integer `5`, expected internally tagged enum ClientToDaemon at line 1 column 1"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum ClientToDaemon at line 1 column 4"},
      {"false", "invalid type: boolean `false`, expected internally tagged enum ClientToDaemon at line 1 column 5"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t", "EOF while parsing a value at line 2 column 1"},
      {"x", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {R"([5])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"({"t":"interrupt","session_id":"s1"}{"t":"terminal_list"})", "trailing characters at line 1 column 36"},
      {R"({"t":"terminal_list",})", "trailing comma at line 1 column 22"},
      {R"({"t":"terminal_list")", "EOF while parsing an object at line 1 column 20"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text(c.input), c.want) << c.input;
}

TEST(ClientMessage, BytesFormMatchesTextForm) {
  EXPECT_EQ(outcome(parse_client_to_daemon_bytes(R"({"t":"interrupt","t":"interrupt","session_id":"s1"})")),
            "duplicate field `t` at line 1 column 20");
  EXPECT_EQ(outcome(parse_client_to_daemon_bytes(R"({"t":"interrupt"})")),
            "missing field `session_id` at line 1 column 17");
  // The opened plaintext of a sealed frame may hold anything: invalid UTF-8 is refused.
  EXPECT_EQ(outcome(parse_client_to_daemon_bytes("{\"t\":\"auth\",\"credential\":\"\xff\"}")).substr(0, 26),
            "invalid unicode code point");
}

TEST(ClientMessage, ValueFormRules) {
  const Case cases[] = {
      {R"({"t":"terminal_list"})", "ok:terminal_list"},
      {R"({"t":"interrupt"})", "missing field `session_id`"},
      {"{}", "missing field `t`"},
      {"[]", "missing field `t`"},
      {R"({"t":"Interrupt","session_id":"s1"})", "unknown variant `Interrupt`, expected " + std::string(kAllTags)},
      {R"({"t":5})", "invalid type: integer `5`, expected variant identifier"},
      {"null", "invalid type: null, expected internally tagged enum ClientToDaemon"},
      {R"("x")", "invalid type: string \"x\", expected internally tagged enum ClientToDaemon"},
      {"1.5", "invalid type: floating point `1.5`, expected internally tagged enum ClientToDaemon"},
      // A generic value holds a key once: a repeated key is no error here.
      {R"({"t":"interrupt","t":"interrupt","session_id":"s1"})", "ok:interrupt"},
      {R"(["interrupt","s1"])", "ok:interrupt"},
      {R"(["terminal_list",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["interrupt"])", "invalid length 0, expected struct variant ClientToDaemon::Interrupt with 1 element"},
      {R"(["interrupt","s1","x"])", "invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_value(c.input), c.want) << c.input;

  auto j = json::parse(R"({"t":"interrupt","session_id":"s1","session_id":"s2"})");
  auto r = client_to_daemon_from_value(std::move(*j));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<to_daemon::Interrupt>(*r).session_id, "s2");
}

TEST(ClientMessage, TagMayStandAnywhere) {
  for (std::string_view text : {R"({"t":"set_mode","session_id":"s1","mode_id":"m"})",
                                R"({"session_id":"s1","t":"set_mode","mode_id":"m"})",
                                R"({"session_id":"s1","mode_id":"m","t":"set_mode"})"}) {
    auto r = parse_client_to_daemon_text(text);
    ASSERT_TRUE(r) << text << ": " << r.error().text();
    const auto& m = std::get<to_daemon::SetMode>(*r);
    EXPECT_EQ(m.session_id, "s1");
    EXPECT_EQ(m.mode_id, "m");
  }
}

TEST(ClientMessage, NestingBudget) {
  // The message's own object is one level of 128; an unknown key's value counts too.
  auto nest = [](int n) {
    return R"({"t":"terminal_list","x":)" + std::string(n, '[') + std::string(n, ']') + "}";
  };
  EXPECT_EQ(read_text(nest(126)), "ok:terminal_list");
  auto r = parse_client_to_daemon_text(nest(127));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  // Hostile depth far beyond the budget fails the same way, without exhausting the stack.
  r = parse_client_to_daemon_text(std::string(1'000'000, '['));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

TEST(ClientMessage, EveryTagReadsFromItsMinimalForm) {
  const Case cases[] = {
      {R"({"t":"auth"})", "ok:auth"},
      {R"({"t":"list_dir","path":"~"})", "ok:list_dir"},
      {R"({"t":"get_recent_project_launches","x":[1]})", "ok:get_recent_project_launches"},
      {R"({"t":"start_session","agent_id":"a","cwd":"/"})", "ok:start_session"},
      {R"({"t":"prompt","session_id":"s","text":""})", "ok:prompt"},
      {R"({"t":"permission_response","request_id":"r"})", "ok:permission_response"},
      {R"({"t":"attach_session","session_id":"s"})", "ok:attach_session"},
      {R"({"t":"load_turn_detail","session_id":"s","turn_start_index":0,"request_id":"r"})", "ok:load_turn_detail"},
      {R"({"t":"load_session_history","session_id":"s","before":0})", "ok:load_session_history"},
      {R"({"t":"load_session_turn","session_id":"s","event_index":0})", "ok:load_session_turn"},
      {R"({"t":"set_mode","session_id":"s","mode_id":"m"})", "ok:set_mode"},
      {R"({"t":"set_config_option","session_id":"s","config_id":"c","value":"v"})", "ok:set_config_option"},
      {R"({"t":"set_live_preview","session_id":"s","enabled":false})", "ok:set_live_preview"},
      {R"({"t":"get_model_option_order","scope":"global"})", "ok:get_model_option_order"},
      {R"({"t":"set_model_option_order","scope":"global","config_id":"model"})", "ok:set_model_option_order"},
      {R"({"t":"delete_session","session_id":"s"})", "ok:delete_session"},
      {R"({"t":"cancel","session_id":"s"})", "ok:cancel"},
      {R"({"t":"interrupt","session_id":"s"})", "ok:interrupt"},
      {R"({"t":"reject_changes","session_id":"s"})", "ok:reject_changes"},
      {R"({"t":"terminal_launch_options_request"})", "ok:terminal_launch_options_request"},
      {R"({"t":"terminal_rescan"})", "ok:terminal_rescan"},
      {R"({"t":"terminal_start","cwd":"/"})", "ok:terminal_start"},
      {R"({"t":"terminal_input","session_id":"t1","data":"aGk="})", "ok:terminal_input"},
      {R"({"t":"terminal_resize","session_id":"t1","cols":0,"rows":0})", "ok:terminal_resize"},
      {R"({"t":"terminal_interrupt","session_id":"t1"})", "ok:terminal_interrupt"},
      {R"({"t":"terminal_stop","session_id":"t1"})", "ok:terminal_stop"},
      {R"({"t":"terminal_attach","session_id":"t1"})", "ok:terminal_attach"},
      {R"({"t":"terminal_list","x":1})", "ok:terminal_list"},
      {R"({"t":"register_push_token","token":"","platform":"ios"})", "ok:register_push_token"},
      {R"({"t":"unregister_push_token"})", "ok:unregister_push_token"},
      {R"({"t":"e2ee_enroll","device_id":"d","device_pubkey":"k","mac":"m"})", "ok:e2ee_enroll"},
      {R"({"t":"e2ee_hs1","device_id":"d","eph_pub":"k"})", "ok:e2ee_hs1"},
      {R"({"t":"enc","n":1,"c":"AAAA"})", "ok:enc"},
      {R"({"t":"rest_request","id":"r1","method":"get","path":"/version"})", "ok:rest_request"},
  };
  ASSERT_EQ(std::size(cases), 34u);
  for (const auto& c : cases) {
    EXPECT_EQ(read_text(c.input), c.want) << c.input;
    EXPECT_EQ(read_value(c.input), c.want) << c.input;
  }
}

}  // namespace
}  // namespace qv::protocol
