// The fields of each phone message: types, widths, defaults, absence and the array form.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/reader.h"
#include "protocol/client_message.h"

namespace qv::protocol {
namespace {

std::string read_outcome(std::string_view text) {
  auto r = parse_client_to_daemon_text(text);
  return r ? "ok:" + std::string(client_message_tag(*r)) : r.error().text();
}

template <class T>
T must_read(std::string_view text) {
  auto r = parse_client_to_daemon_text(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().text());
  if (!r) return T{};
  EXPECT_TRUE(std::holds_alternative<T>(*r)) << text;
  return std::holds_alternative<T>(*r) ? std::get<T>(*r) : T{};
}

template <class T>
T must_read_value(std::string_view text) {
  auto j = json::parse(text);
  EXPECT_TRUE(j) << text;
  auto r = client_to_daemon_from_value(std::move(*j));
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().text());
  if (!r || !std::holds_alternative<T>(*r)) return T{};
  return std::get<T>(*r);
}

struct VariantCase {
  std::string_view input;
  std::string_view want;  // "ok:<tag>" or the error text
};

void expect_all(const VariantCase* begin, const VariantCase* end) {
  for (const VariantCase* c = begin; c != end; ++c) EXPECT_EQ(read_outcome(c->input), c->want) << c->input;
}

// ---- connection and session lifecycle ----

TEST(ClientVariants, SessionLifecycleFields) {
  auto auth = must_read<to_daemon::Auth>(R"({"t":"auth"})");
  EXPECT_FALSE(auth.credential);
  EXPECT_FALSE(must_read<to_daemon::Auth>(R"(["auth"])").credential);
  EXPECT_EQ(must_read<to_daemon::Auth>(R"({"t":"auth","credential":"c"})").credential, "c");

  for (std::string_view text : {R"({"t":"start_session","agent_id":"a","cwd":"/w"})",
                                R"(["start_session","a","/w"])",
                                R"({"t":"start_session","agent_id":"a","cwd":"/w","persist":null})"}) {
    auto s = must_read<to_daemon::StartSession>(text);
    EXPECT_EQ(s.agent_id, "a");
    EXPECT_EQ(s.cwd, "/w");
    EXPECT_TRUE(s.persists()) << text;
    EXPECT_FALSE(s.launch_mode || s.initial_model || s.initial_mode_id);
    EXPECT_TRUE(s.config_pairs().empty());
  }
  EXPECT_FALSE(must_read<to_daemon::Cancel>(R"({"t":"cancel","session_id":"s","persist":false})").persists());
  EXPECT_TRUE(must_read<to_daemon::Cancel>(R"({"t":"cancel","session_id":"s","persist":null})").persists());
  EXPECT_TRUE(must_read<to_daemon::Cancel>(R"(["cancel","s"])").persists());

  // A key repeated inside the configuration map keeps its later value in every form.
  constexpr std::string_view dup =
      R"({"t":"start_session","agent_id":"a","cwd":"/w","initial_config_values":{"k":"1","k":"2","m":"x"}})";
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const Pairs want{{"k", "2"}, {"m", "x"}};
  EXPECT_EQ(must_read<to_daemon::StartSession>(dup).config_pairs(), want);
  EXPECT_EQ(must_read_value<to_daemon::StartSession>(dup).config_pairs(), want);
  auto bytes = parse_client_to_daemon_bytes(dup);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::get<to_daemon::StartSession>(*bytes).config_pairs(), want);

  auto p = must_read<to_daemon::Prompt>(R"({"t":"prompt","session_id":"s","text":""})");
  EXPECT_TRUE(p.images.empty());
  EXPECT_TRUE(p.attachments.empty());
  p = must_read<to_daemon::Prompt>(
      R"({"t":"prompt","session_id":"s","text":"hi","images":["data:image/png;base64,AAAA"],)"
      R"("attachments":[{"kind":"file","mime_type":"text/plain","data":"aGk="},)"
      R"(["a1","image","image/png",null,"AAAA"]]})");
  ASSERT_EQ(p.attachments.size(), 2u);
  EXPECT_FALSE(p.attachments[0].id);
  EXPECT_FALSE(p.attachments[0].name);
  EXPECT_EQ(p.attachments[0].kind, "file");
  EXPECT_EQ(p.attachments[1].id, "a1");
  EXPECT_EQ(p.images.size(), 1u);

  auto pr = must_read<to_daemon::PermissionResponse>(R"({"t":"permission_response","request_id":"r"})");
  EXPECT_FALSE(pr.option_id);
  EXPECT_FALSE(pr.allow);

  const VariantCase cases[] = {
      {R"({"t":"list_dir"})", "missing field `path` at line 1 column 16"},
      {R"({"t":"start_session","agent_id":"a"})", "missing field `cwd` at line 1 column 36"},
      {R"(["start_session","a"])",
       "invalid length 1, expected struct variant ClientToDaemon::StartSession with 7 elements at line 1 column 21"},
      {R"({"t":"prompt","session_id":"s","text":"","images":null})",
       "invalid type: null, expected a sequence at line 1 column 55"},
      {R"({"t":"prompt","session_id":"s","text":"","images":[]})", "ok:prompt"},
      {R"({"t":"prompt","session_id":"s","text":"","attachments":null})",
       "invalid type: null, expected a sequence at line 1 column 60"},
      {R"({"t":"prompt","session_id":"s","text":"","attachments":[{"mime_type":"m","data":"d"}]})",
       "missing field `kind` at line 1 column 86"},
      {R"({"t":"prompt","session_id":"s","text":"","attachments":[{"kind":"image","data":"d"}]})",
       "missing field `mime_type` at line 1 column 85"},
      {R"({"t":"prompt","session_id":"s","text":"","attachments":[{"kind":"image","mime_type":"m"}]})",
       "missing field `data` at line 1 column 90"},
      {R"({"t":"prompt","session_id":"s","text":"","attachments":[[]]})",
       "invalid length 1, expected struct PromptAttachment with 5 elements at line 1 column 60"},
      {R"({"t":"prompt","session_id":"s","text":"","attachments":[5]})",
       "invalid type: integer `5`, expected struct PromptAttachment at line 1 column 59"},
      {R"({"t":"start_session","agent_id":"a","cwd":"/","initial_config_values":{"model":5}})",
       "invalid type: integer `5`, expected a string at line 1 column 82"},
      {R"({"t":"start_session","agent_id":"a","cwd":"/","initial_config_values":[]})",
       "invalid type: sequence, expected a map at line 1 column 73"},
      {R"({"t":"start_session","agent_id":"a","cwd":"/","initial_config_values":null})", "ok:start_session"},
      {R"({"t":"prompt","session_id":"s"})", "missing field `text` at line 1 column 31"},
      {R"(["prompt","s"])",
       "invalid length 1, expected struct variant ClientToDaemon::Prompt with 4 elements at line 1 column 14"},
      {R"(["prompt","s",""])", "ok:prompt"},
      {R"(["prompt","s","",null])", "invalid type: null, expected a sequence at line 1 column 22"},
      {R"(["permission_response","r"])", "ok:permission_response"},
      {R"(["permission_response"])",
       "invalid length 0, expected struct variant ClientToDaemon::PermissionResponse with 3 elements at line 1 "
       "column 23"},
      {R"({"t":"permission_response","request_id":"r","allow":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 58"},
      {R"(["cancel","s"])", "ok:cancel"},
      {R"(["delete_session"])",
       "invalid length 0, expected struct variant ClientToDaemon::DeleteSession with 1 element at line 1 column 18"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

// ---- history ----

TEST(ClientVariants, HistoryFields) {
  auto a = must_read<to_daemon::AttachSession>(R"({"t":"attach_session","session_id":"s1"})");
  EXPECT_FALSE(a.supports_binary_history);
  EXPECT_FALSE(a.history_thinning_version);
  a = must_read<to_daemon::AttachSession>(R"(["attach_session","s1"])");
  EXPECT_EQ(a.session_id, "s1");
  EXPECT_FALSE(a.history_thinning_version);
  EXPECT_EQ(must_read<to_daemon::AttachSession>(
                R"({"t":"attach_session","session_id":"s1","history_thinning_version":4294967295})")
                .history_thinning_version,
            4294967295u);
  EXPECT_FALSE(must_read<to_daemon::AttachSession>(
                   R"({"t":"attach_session","session_id":"s1","history_thinning_version":null})")
                   .history_thinning_version);
  auto d = must_read<to_daemon::LoadTurnDetail>(R"(["load_turn_detail","s1",4,"r1"])");
  EXPECT_EQ(d.turn_start_index, 4);
  EXPECT_EQ(d.request_id, "r1");
  auto h = must_read<to_daemon::LoadSessionHistory>(R"(["load_session_history","s1",40])");
  EXPECT_EQ(h.before, 40);
  EXPECT_FALSE(h.limit);
  EXPECT_EQ(must_read<to_daemon::LoadSessionHistory>(
                R"({"t":"load_session_history","session_id":"s1","before":9223372036854775807})")
                .before,
            INT64_MAX);
  EXPECT_EQ(must_read<to_daemon::LoadSessionTurn>(R"({"t":"load_session_turn","session_id":"s1","event_index":-1})")
                .event_index,
            -1);

  const VariantCase cases[] = {
      {R"({"t":"attach_session","session_id":"s1","supports_binary_history":null})",
       "invalid type: null, expected a boolean at line 1 column 71"},
      {R"({"t":"attach_session","session_id":"s1","history_thinning_version":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 70"},
      {R"({"t":"attach_session","session_id":"s1","history_thinning_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 78"},
      {R"({"t":"attach_session","session_id":"s1","history_thinning_version":1.0})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 71"},
      {R"({"t":"load_session_history","session_id":"s1"})", "missing field `before` at line 1 column 46"},
      {R"({"t":"load_session_history","session_id":"s1","before":-5})", "ok:load_session_history"},
      {R"({"t":"load_session_history","session_id":"s1","before":0,"limit":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 69"},
      {R"({"t":"load_session_history","session_id":"s1","before":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 75"},
      {R"(["attach_session"])",
       "invalid length 0, expected struct variant ClientToDaemon::AttachSession with 3 elements at line 1 column 18"},
      {R"(["load_session_history","s1"])",
       "invalid length 1, expected struct variant ClientToDaemon::LoadSessionHistory with 3 elements at line 1 "
       "column 29"},
      {R"(["load_turn_detail","s1","r1",4])",
       "invalid type: string \"r1\", expected i64 at line 1 column 32"},
      {R"(["load_session_turn","s1"])",
       "invalid length 1, expected struct variant ClientToDaemon::LoadSessionTurn with 2 elements at line 1 "
       "column 26"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

// ---- session settings ----

TEST(ClientVariants, SettingsFields) {
  auto lp = must_read<to_daemon::SetLivePreview>(R"({"t":"set_live_preview","session_id":"s1","enabled":true})");
  EXPECT_TRUE(lp.enabled);
  EXPECT_FALSE(lp.port);
  EXPECT_FALSE(lp.tunnel_protocol);
  lp = must_read<to_daemon::SetLivePreview>(
      R"({"t":"set_live_preview","session_id":"s1","enabled":true,"tunnelProtocol":"quic","port":null})");
  EXPECT_EQ(lp.tunnel_protocol, "quic");
  EXPECT_FALSE(lp.port);
  lp = must_read<to_daemon::SetLivePreview>(
      R"({"t":"set_live_preview","session_id":"s1","enabled":true,"tunnel_Protocol":"quic","port":8080})");
  EXPECT_FALSE(lp.tunnel_protocol);
  EXPECT_EQ(lp.port, 8080);
  auto order = must_read<to_daemon::SetModelOptionOrder>(R"(["set_model_option_order","global",null,"model"])");
  EXPECT_TRUE(order.values.empty());
  EXPECT_FALSE(order.session_id);
  EXPECT_EQ(order.config_id, "model");
  EXPECT_FALSE(must_read<to_daemon::GetModelOptionOrder>(R"(["get_model_option_order","global"])").session_id);

  // Both spellings are two keys even for an in-memory value.
  constexpr std::string_view both =
      R"({"t":"set_live_preview","session_id":"s1","enabled":true,"tunnel_protocol":"a","tunnelProtocol":"b"})";
  auto j = json::parse(both);
  auto v = client_to_daemon_from_value(std::move(*j));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "duplicate field `tunnel_protocol`");

  const VariantCase cases[] = {
      {both, "duplicate field `tunnel_protocol` at line 1 column 100"},
      {R"({"t":"set_live_preview","session_id":"s1","enabled":true,"port":70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 70"},
      {R"({"t":"set_live_preview","session_id":"s1","enabled":true,"port":8080.0})",
       "invalid type: floating point `8080.0`, expected u16 at line 1 column 71"},
      {R"({"t":"set_live_preview","session_id":"s1"})", "missing field `enabled` at line 1 column 42"},
      {R"({"t":"set_live_preview","session_id":"s1","enabled":null})",
       "invalid type: null, expected a boolean at line 1 column 57"},
      {R"({"t":"set_config_option","session_id":"s1","config_id":"model","value":5})",
       "invalid type: integer `5`, expected a string at line 1 column 73"},
      {R"({"t":"set_mode","session_id":"s1"})", "missing field `mode_id` at line 1 column 34"},
      {R"({"t":"set_model_option_order","scope":"g","config_id":"m","values":null})",
       "invalid type: null, expected a sequence at line 1 column 72"},
      {R"({"t":"set_model_option_order","scope":"g","config_id":"m","values":["a",1]})",
       "invalid type: integer `1`, expected a string at line 1 column 75"},
      {R"(["set_model_option_order","global"])",
       "invalid length 2, expected struct variant ClientToDaemon::SetModelOptionOrder with 4 elements at line 1 "
       "column 35"},
      {R"(["set_live_preview","s1",true])", "ok:set_live_preview"},
      {R"(["set_live_preview","s1"])",
       "invalid length 1, expected struct variant ClientToDaemon::SetLivePreview with 4 elements at line 1 "
       "column 25"},
      {R"(["set_mode","s1"])",
       "invalid length 1, expected struct variant ClientToDaemon::SetMode with 2 elements at line 1 column 17"},
      {R"(["set_config_option","s1","c"])",
       "invalid length 2, expected struct variant ClientToDaemon::SetConfigOption with 3 elements at line 1 "
       "column 30"},
      {R"(["get_model_option_order"])",
       "invalid length 0, expected struct variant ClientToDaemon::GetModelOptionOrder with 2 elements at line 1 "
       "column 26"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

// ---- terminals ----

TEST(ClientVariants, TerminalFields) {
  auto s = must_read<to_daemon::TerminalStart>(R"({"t":"terminal_start","cwd":"C:\\work"})");
  EXPECT_EQ(s.cwd, "C:\\work");
  EXPECT_FALSE(s.session_id || s.command || s.source || s.cols || s.rows);
  EXPECT_TRUE(s.args.empty());
  s = must_read<to_daemon::TerminalStart>(R"(["terminal_start", null, "C:\\work"])");
  EXPECT_EQ(s.cwd, "C:\\work");
  EXPECT_FALSE(s.session_id);
  for (std::string_view src : {R"("recent")", R"({"recent":null})", R"({"recent":{}})"}) {
    std::string text = R"({"t":"terminal_start","cwd":"/","source":)" + std::string(src) + "}";
    EXPECT_EQ(must_read<to_daemon::TerminalStart>(text).source, TerminalSource::Recent) << text;
  }
  s = must_read<to_daemon::TerminalStart>(R"({"t":"terminal_start","cwd":"/","cols":0,"rows":65535})");
  EXPECT_EQ(s.cols, 0);
  EXPECT_EQ(s.rows, 65535);
  auto a = must_read<to_daemon::TerminalAttach>(R"(["terminal_attach","t1"])");
  EXPECT_FALSE(a.from_seq || a.cols || a.rows);
  a = must_read<to_daemon::TerminalAttach>(
      R"({"t":"terminal_attach","session_id":"t1","from_seq":18446744073709551615,"cols":10})");
  EXPECT_EQ(a.from_seq, UINT64_MAX);
  EXPECT_EQ(a.cols, 10);
  EXPECT_FALSE(a.rows);
  EXPECT_EQ(must_read<to_daemon::TerminalStop>(R"(["terminal_stop","t1"])").kill, std::nullopt);
  EXPECT_EQ(must_read<to_daemon::TerminalStop>(R"({"t":"terminal_stop","session_id":"t1","kill":false})").kill,
            false);

  const VariantCase cases[] = {
      {R"({"t":"terminal_start","session_id":"t1"})", "missing field `cwd` at line 1 column 40"},
      {R"({"t":"terminal_start","cwd":"/","args":null})", "invalid type: null, expected a sequence at line 1 column 44"},
      {R"({"t":"terminal_resize","session_id":"t","cols":24,"rows":1})", "ok:terminal_resize"},
      {R"({"t":"terminal_resize","session_id":"t","cols":24.0,"rows":1})",
       "invalid type: floating point `24.0`, expected u16 at line 1 column 61"},
      {R"({"t":"terminal_resize","session_id":"t","cols":2.4e1,"rows":1})",
       "invalid type: floating point `24.0`, expected u16 at line 1 column 62"},
      {R"({"t":"terminal_resize","session_id":"t","cols":"24","rows":1})",
       "invalid type: string \"24\", expected u16 at line 1 column 61"},
      {R"({"t":"terminal_resize","session_id":"t","cols":-24,"rows":1})",
       "invalid value: integer `-24`, expected u16 at line 1 column 60"},
      {R"({"t":"terminal_resize","session_id":"t","cols":65536,"rows":1})",
       "invalid value: integer `65536`, expected u16 at line 1 column 62"},
      {R"({"t":"terminal_resize","session_id":"t","cols":1})", "missing field `rows` at line 1 column 49"},
      {R"({"t":"terminal_start","cwd":"/","source":"Shell"})",
       "unknown variant `Shell`, expected one of `shell`, `discovered`, `recent`, `manual` at line 1 column 49"},
      {R"({"t":"terminal_start","cwd":"/","source":{}})",
       "invalid value: map, expected map with a single key at line 1 column 44"},
      {R"({"t":"terminal_start","cwd":"/","source":{"recent":null,"shell":null}})",
       "invalid value: map, expected map with a single key at line 1 column 70"},
      {R"({"t":"terminal_start","cwd":"/","source":5})",
       "invalid type: integer `5`, expected string or map at line 1 column 43"},
      {R"({"t":"terminal_start","cwd":"/","source":null})", "ok:terminal_start"},
      {R"({"t":"terminal_stop","session_id":"t1","kill":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 52"},
      {R"(["terminal_start"])",
       "invalid length 1, expected struct variant ClientToDaemon::TerminalStart with 7 elements at line 1 column 18"},
      {R"(["terminal_input","t1"])",
       "invalid length 1, expected struct variant ClientToDaemon::TerminalInput with 2 elements at line 1 column 23"},
      {R"(["terminal_resize","t1",80])",
       "invalid length 2, expected struct variant ClientToDaemon::TerminalResize with 3 elements at line 1 "
       "column 27"},
      {R"(["terminal_interrupt"])",
       "invalid length 0, expected struct variant ClientToDaemon::TerminalInterrupt with 1 element at line 1 "
       "column 22"},
      {R"(["terminal_list","x"])", "invalid length 1, expected 0 elements in sequence at line 1 column 21"},
      {R"(["terminal_start","t1","/",null,[],null,80,24,1])",
       "invalid length 8, expected 7 elements in sequence at line 1 column 48"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

// ---- encryption, push and REST ----

TEST(ClientVariants, EncryptionPushRestFields) {
  EXPECT_EQ(must_read<to_daemon::Enc>(R"(["enc", 1, "AAAA"])").n, 1u);
  EXPECT_EQ(must_read<to_daemon::Enc>(R"({"t":"enc","n":18446744073709551615,"c":""})").n, UINT64_MAX);
  // Values stay text; their consumers decode them, spaces included.
  EXPECT_EQ(must_read<to_daemon::E2eeHs1>(R"({"t":"e2ee_hs1","device_id":"d","eph_pub":" k= "})").eph_pub, " k= ");
  EXPECT_EQ(must_read<to_daemon::RegisterPushToken>(
                R"({"t":"register_push_token","token":"x","platform":{"android":null}})")
                .platform,
            PushPlatform::Android);
  auto r = must_read<to_daemon::RestRequest>(R"({"t":"rest_request","id":"r1","method":"get","path":"/version"})");
  EXPECT_EQ(r.method, "get");
  EXPECT_FALSE(r.query);
  EXPECT_FALSE(r.body);
  r = must_read<to_daemon::RestRequest>(
      R"({"t":"rest_request","id":"r1","method":"GET","path":"/s","query":{"before":"5"},"body":null})");
  ASSERT_TRUE(r.query);
  EXPECT_EQ(r.query->at("before"), "5");
  EXPECT_FALSE(r.body);
  r = must_read<to_daemon::RestRequest>(
      R"({"t":"rest_request","id":"r1","method":"POST","path":"/s","body":{"z":1,"a":[true]}})");
  ASSERT_TRUE(r.body);
  EXPECT_EQ(r.body->dump(), R"({"z":1,"a":[true]})");
  r = must_read<to_daemon::RestRequest>(R"(["rest_request","r1","GET","/version"])");
  EXPECT_EQ(r.path, "/version");
  EXPECT_EQ(push_platform_to_json(PushPlatform::Ios), "ios");
  EXPECT_EQ(push_platform_to_json(PushPlatform::Android), "android");

  const VariantCase cases[] = {
      {R"({"t":"enc","c":"AAAA"})", "missing field `n` at line 1 column 22"},
      {R"({"t":"enc","n":"1","c":"AAAA"})", "invalid type: string \"1\", expected u64 at line 1 column 30"},
      {R"({"t":"enc","n":18446744073709551616,"c":""})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 43"},
      {R"(["enc", "AAAA", 1])", "invalid type: string \"AAAA\", expected u64 at line 1 column 18"},
      {R"({"t":"register_push_token","token":"x","platform":"IOS"})",
       "unknown variant `IOS`, expected `ios` or `android` at line 1 column 56"},
      {R"({"t":"register_push_token","token":"x","platform":1})",
       "invalid type: integer `1`, expected string or map at line 1 column 52"},
      {R"({"t":"register_push_token","token":"x"})", "missing field `platform` at line 1 column 39"},
      {R"({"t":"rest_request","id":"r1","method":"GET","path":"/","query":{"before":5}})",
       "invalid type: integer `5`, expected a string at line 1 column 77"},
      {R"(["rest_request","r1","GET"])",
       "invalid length 2, expected struct variant ClientToDaemon::RestRequest with 5 elements at line 1 column 27"},
      {R"({"t":"e2ee_enroll","device_id":"d","device_pubkey":"k"})", "missing field `mac` at line 1 column 55"},
      {R"(["e2ee_hs1","d"])",
       "invalid length 1, expected struct variant ClientToDaemon::E2eeHs1 with 2 elements at line 1 column 16"},
      {R"(["unregister_push_token",null])", "invalid length 1, expected 0 elements in sequence at line 1 column 30"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

}  // namespace
}  // namespace qv::protocol
