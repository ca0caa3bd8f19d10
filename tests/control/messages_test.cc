// The lines of the control channel: the tool's authentication and request
// lines, the metadata file, and the daemon's event lines read back by the
// tool's reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/messages.h"

namespace qv::control {
namespace {

namespace we = protocol::wire_event;


TEST(ControlMessages, RequestsAndAuthLinesRead) {
  struct Case {
    std::string_view input;
    std::string_view want;  // "ok cmd local" or the error
  };
  const Case requests[] = {
      {R"({"cmd":"status"})", "ok status 0"},
      {R"({"cmd":"status","local":true,"x":{"y":[1]}})", "ok status 1"},
      {R"({"local":null,"cmd":"Status"})", "invalid type: null, expected a boolean at line 1 column 13"},
      {R"({"cmd":"pair","local":false})", "ok pair 0"},
      {R"(["pair"])", "ok pair 0"},
      {R"(["pair",true])", "ok pair 1"},
      {R"([])", "invalid length 0, expected struct ControlRequest with 2 elements at line 1 column 2"},
      {R"(["pair",true,1])", "trailing characters at line 1 column 14"},
      {R"({"local":true})", "missing field `cmd` at line 1 column 14"},
      {R"({"cmd":"a","cmd":"b"})", "duplicate field `cmd` at line 1 column 16"},
      {R"({"cmd":1})", "invalid type: integer `1`, expected a string at line 1 column 8"},
      {R"("status")", "invalid type: string \"status\", expected struct ControlRequest at line 1 column 8"},
      {R"({"cmd":"status"} x)", "trailing characters at line 1 column 18"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : requests) {
    auto r = parse_control_request(c.input);
    const std::string got = r ? "ok " + r->cmd + " " + (r->local ? "1" : "0") : r.error().text();
    EXPECT_EQ(got, c.want) << c.input;
  }

  const Case auths[] = {
      {R"({"t":"auth","token":"abc"})", "ok auth abc"},
      {R"({"token":"abc","t":"AUTH","more":1})", "ok AUTH abc"},
      {R"(["auth","abc"])", "ok auth abc"},
      {R"(["auth"])", "invalid length 1, expected struct AuthLine with 2 elements at line 1 column 8"},
      {R"({"t":"auth"})", "missing field `token` at line 1 column 12"},
      {R"({"T":"auth","token":"abc"})", "missing field `t` at line 1 column 26"},
      {R"(7)", "invalid type: integer `7`, expected struct AuthLine at line 1 column 1"},
  };
  for (const Case& c : auths) {
    auto r = parse_auth_line(c.input);
    const std::string got = r ? "ok " + r->t + " " + r->token : r.error().text();
    EXPECT_EQ(got, c.want) << c.input;
  }
}

TEST(ControlMessages, TheToolWritesBothFieldsInOrder) {
  EXPECT_EQ(write_auth_line("tok\"en"), R"({"t":"auth","token":"tok\"en"})");
  EXPECT_EQ(write_control_request({.cmd = "pair", .local = true}), R"({"cmd":"pair","local":true})");
  EXPECT_EQ(write_control_request({.cmd = "e2ee_status"}), R"({"cmd":"e2ee_status","local":false})");
}

TEST(ControlMessages, Metadata) {
  const Metadata m{"127.0.0.1", 54321, std::string(43, 'T'), 4294967295u, "2026-01-02T03:04:05.5Z"};
  const std::string text = serialize_local_ipc_metadata(m);
  EXPECT_EQ(text, "{\n  \"host\": \"127.0.0.1\",\n  \"port\": 54321,\n  \"token\": \"" + std::string(43, 'T') +
                      "\",\n  \"pid\": 4294967295,\n  \"created_at\": \"2026-01-02T03:04:05.5Z\"\n}\n");
  auto back = parse_local_ipc_metadata(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->port, 54321);
  EXPECT_EQ(back->pid, 4294967295u);

  struct Case {
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"host":"h","port":65535,"token":"t","pid":0,"created_at":"c","other":{}})", "ok"},
      {R"(["h",1,"t",2,"c"])", "ok"},
      {R"(["h",1,"t",2])", "invalid length 4, expected struct Metadata with 5 elements at line 1 column 13"},
      {R"({"host":"h","port":65536,"token":"t","pid":0,"created_at":"c"})",
       "invalid value: integer `65536`, expected u16 at line 1 column 24"},
      {R"({"host":"h","port":1,"token":"t","pid":4294967296,"created_at":"c"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 49"},
      {R"({"host":"h","port":1,"token":"t","pid":1})", "missing field `created_at` at line 1 column 41"},
      {R"({"host":"h","host":"i","port":1,"token":"t","pid":1,"created_at":"c"})",
       "duplicate field `host` at line 1 column 18"},
      {R"({"host":"h","port":-1,"token":"t","pid":1,"created_at":"c"})",
       "invalid value: integer `-1`, expected u16 at line 1 column 21"},
  };
  for (const Case& c : cases) {
    auto r = parse_local_ipc_metadata(c.input);
    EXPECT_EQ(r ? "ok" : r.error().text(), c.want) << c.input;
  }
}

TEST(ControlMessages, EventLinesAreWrittenAsTheReaderExpects) {
  struct Case {
    protocol::WireEvent event;
    std::string_view text;
  };
  const Case cases[] = {
      {we::Pending{"042917", "2030-01-01T00:00:00Z", std::nullopt, "https://r:1"},
       R"({"event":"pending","code":"042917","expires_at":"2030-01-01T00:00:00Z","relay_origin":"https://r:1"})"},
      {we::Pending{"1", "in ~2 min", "ws://10.0.0.1:7780", std::nullopt},
       R"({"event":"pending","code":"1","expires_at":"in ~2 min","lan_addr":"ws://10.0.0.1:7780"})"},
      {we::Accepted{"Pixel \"8\" ✓\n", "hôte"},
       "{\"event\":\"accepted\",\"device_name\":\"Pixel \\\"8\\\" ✓\\n\",\"machine_name\":\"hôte\"}"},
      {we::Expired{"ttl"}, R"({"event":"expired","reason":"ttl"})"},
      {we::Error{"unauthorized"}, R"({"event":"error","reason":"unauthorized"})"},
      {we::Status{"0.1.144", "local", 7, 12, std::nullopt, std::nullopt, {3}},
       R"({"event":"status","version":"0.1.144","mode":"local","pid":7,"uptime_secs":12,"paired_phones":3})"},
      {we::Status{"0.1.144", "relay", 7, 12, false, "relay.example", {0}},
       R"({"event":"status","version":"0.1.144","mode":"relay","pid":7,"uptime_secs":12,"relay_connected":false,)"
       R"("relay_host":"relay.example","paired_phones":0})"},
      {we::ShutdownAck{}, R"({"event":"shutdown_ack"})"},
      {we::E2eeReady{"cGF5", "https://x/e2ee?p=cGF5", "a2V5", "2030-01-01T00:00:00Z"},
       R"({"event":"e2ee_ready","payload_b64":"cGF5","url":"https://x/e2ee?p=cGF5","daemon_pub_b64":"a2V5",)"
       R"("expires_at":"2030-01-01T00:00:00Z"})"},
      {we::E2eeEnrolled{"p", {"a", "b"}}, R"({"event":"e2ee_enrolled","device_name":"p","fingerprint":["a","b"]})"},
      {we::E2eeStatus{std::nullopt, {}}, R"({"event":"e2ee_status","identity_fingerprint":null,"devices":[]})"},
      {we::E2eeStatus{"0011223344556677", {{"d1", "n", true}}},
       R"({"event":"e2ee_status","identity_fingerprint":"0011223344556677","devices":[{"device_id":"d1",)"
       R"("device_name":"n","e2ee":true}]})"},
      {we::E2eeRotated{}, R"({"event":"e2ee_rotated"})"},
  };
  for (const Case& c : cases) {
    const std::string text = serialize_wire_event(c.event);
    EXPECT_EQ(text, c.text);
    auto back = protocol::read_wire_event(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(serialize_wire_event(*back), text);  // reads back unchanged
  }
}

}  // namespace
}  // namespace qv::control
