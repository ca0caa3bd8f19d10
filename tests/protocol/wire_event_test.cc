// Control-channel event lines as the command-line tool reads them.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "protocol/wire_event.h"

namespace qv::protocol {
namespace {

std::string event_outcome(std::string_view text) {
  auto r = read_wire_event(text);
  return r ? "ok:" + std::string(wire_event_tag(*r)) : r.error().text();
}

TEST(WireEvent, Reading) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"event":"status","version":"1","mode":"local","pid":4294967295,"uptime_secs":0,"paired_phones":2})",
       "ok:status"},
      {R"({"version":"1","mode":"relay","pid":1,"uptime_secs":0,"paired_phones":2,"relay_connected":null,)"
       R"("relay_host":null,"x":[1],"event":"status"})",
       "ok:status"},
      {R"({"event":"status","version":"1","mode":"local","pid":4294967296,"uptime_secs":0,"paired_phones":2})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 98"},
      {R"({"event":"status","version":"1","mode":"local","pid":-1,"uptime_secs":0,"paired_phones":2})",
       "invalid value: integer `-1`, expected u32 at line 1 column 90"},
      {R"({"event":"status","version":"1","mode":"local","pid":1,"uptime_secs":1.0,"paired_phones":2})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 91"},
      {R"({"event":"status","version":"1","mode":"local","pid":1,"uptime_secs":1,"paired_phones":"2"})",
       "invalid type: string \"2\", expected usize at line 1 column 91"},
      {R"({"event":"pending","code":"1","code":"2","expires_at":"x"})", "duplicate field `code` at line 1 column 58"},
      {R"({"event":"pending"})", "missing field `code` at line 1 column 19"},
      {R"(["pending","123456","in ~2 min"])", "ok:pending"},
      {R"(["accepted","phone"])",
       "invalid length 1, expected struct variant WireEvent::Accepted with 2 elements at line 1 column 20"},
      {R"(["expired","ttl","x"])", "invalid length 2, expected 1 element in sequence at line 1 column 21"},
      {R"(["status","1","local",1,0,2])",
       "invalid type: integer `2`, expected a boolean at line 1 column 28"},
      {R"(["status","1","local",1,0,null,null,2])", "ok:status"},
      {R"({"event":"e2ee_status","devices":[]})", "ok:e2ee_status"},
      {R"({"event":"e2ee_status","identity_fingerprint":null})", "missing field `devices` at line 1 column 51"},
      {R"({"event":"e2ee_status","devices":null})", "invalid type: null, expected a sequence at line 1 column 38"},
      {R"({"event":"e2ee_status","devices":[{"device_id":"d","device_name":"n"}]})",
       "missing field `e2ee` at line 1 column 71"},
      {R"({"event":"e2ee_status","devices":[{"device_id":"d","device_name":"n","e2ee":"true"}]})",
       "invalid type: string \"true\", expected a boolean at line 1 column 85"},
      {R"({"event":"e2ee_status","devices":[["d","n",true]]})", "ok:e2ee_status"},
      {R"({"event":"e2ee_status","devices":[["d","n"]]})",
       "invalid length 2, expected struct E2eeDeviceStatus with 3 elements at line 1 column 45"},
      {R"({"event":"e2ee_status","devices":[5]})",
       "invalid type: integer `5`, expected struct E2eeDeviceStatus at line 1 column 37"},
      {R"({"event":"e2ee_enrolled","device_name":"p","fingerprint":[]})", "ok:e2ee_enrolled"},
      {R"({"event":"e2ee_enrolled","device_name":"p","fingerprint":"a b"})",
       "invalid type: string \"a b\", expected a sequence at line 1 column 63"},
      {R"({"event":"shutdown_ack","extra":1})", "ok:shutdown_ack"},
      {R"(["e2ee_rotated"])", "ok:e2ee_rotated"},
      {R"(["shutdown_ack",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 18"},
      {R"({"event":"Status"})",
       "unknown variant `Status`, expected one of `pending`, `accepted`, `expired`, `error`, `status`, "
       "`shutdown_ack`, `e2ee_ready`, `e2ee_enrolled`, `e2ee_status`, `e2ee_rotated` at line 1 column 17"},
      {R"({"event":4})", "invalid type: integer `4`, expected variant identifier at line 1 column 10"},
      {R"("status")", "invalid type: string \"status\", expected internally tagged enum WireEvent at line 1 column 8"},
      {R"({"event":"e2ee_rotated"} x)", "trailing characters at line 1 column 26"},
      {R"(["e2ee_ready","p","u","k"])",
       "invalid length 3, expected struct variant WireEvent::E2eeReady with 4 elements at line 1 column 26"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_outcome(c.input), c.want) << c.input;
}

TEST(WireEvent, Fields) {
  auto r = read_wire_event(
      R"({"event":"status","version":"1.2","mode":"relay","pid":9,"uptime_secs":60,"paired_phones":3,)"
      R"("relay_connected":true,"relay_host":"relay.example"})");
  ASSERT_TRUE(r);
  const auto& s = std::get<wire_event::Status>(*r);
  EXPECT_EQ(s.pid, 9u);
  EXPECT_EQ(s.paired_phones.value, 3u);
  EXPECT_EQ(s.relay_connected, true);
  EXPECT_EQ(s.relay_host, "relay.example");

  r = read_wire_event(R"(["pending","123456","in ~2 min"])");
  ASSERT_TRUE(r);
  const auto& p = std::get<wire_event::Pending>(*r);
  EXPECT_EQ(p.expires_at, "in ~2 min");
  EXPECT_FALSE(p.lan_addr);
  EXPECT_FALSE(p.relay_origin);

  r = read_wire_event(
      R"({"event":"e2ee_status","identity_fingerprint":"00112233aabbccdd","devices":[["d","n",true]]})");
  ASSERT_TRUE(r);
  const auto& st = std::get<wire_event::E2eeStatus>(*r);
  EXPECT_EQ(st.identity_fingerprint, "00112233aabbccdd");
  ASSERT_EQ(st.devices.size(), 1u);
  EXPECT_TRUE(st.devices[0].e2ee);
}

}  // namespace
}  // namespace qv::protocol
