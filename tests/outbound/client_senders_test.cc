#include "outbound/client_senders.h"

#include <gtest/gtest.h>

#include "outbound/sink_fixture.h"

namespace qv::outbound {
namespace {

using testing::PluggedSink;

TEST(ClientSenders, EnvelopesCarryExactlyTheirMembers) {
  PluggedSink out;
  send_close_client(*out.sink, "c1", "unauthorized");
  send_relay_control(*out.sink, "push_unregister", json::Json::object({{"device_id", "d1"}}));
  send_relay_control(*out.sink, "client_authed", json::Json::object({{"client_id", "c\"1"}, {"device_id", "d1"}}));
  send_to_client(*out.sink, {"c1"}, protocol::to_client::E2eeError{protocol::E2eeErrorReason::NotEnrolled});
  send_to_client(*out.sink, {"c1"}, protocol::to_client::Error{.session_id = "s1", .message = "boom"});
  std::vector<std::string> texts;
  for (auto& m : out.drain()) {
    EXPECT_EQ(m.kind, WsKind::Text);
    texts.push_back(m.data);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"({"type":"close_client","target_client_id":"c1","payload":{"reason":"unauthorized"}})",
                       R"({"type":"push_unregister","payload":{"device_id":"d1"}})",
                       R"({"type":"client_authed","payload":{"client_id":"c\"1","device_id":"d1"}})",
                       R"({"type":"daemon_message","target_client_id":"c1","payload":{"t":"e2ee_error","reason":"not_enrolled"}})",
                       R"({"type":"daemon_message","target_client_id":"c1","payload":{"t":"error","session_id":"s1","message":"boom"},"notify":{"kind":"error","session_id":"s1"}})",
                   }));
}

TEST(ClientSenders, NothingPluggedCountsEachAsDropped) {
  RelayOutbound sink;
  send_close_client(sink, "c1", "e2ee_decrypt_failed");
  send_relay_control(sink, "push_register", json::Json::object());
  send_to_client(sink, {"c1"}, protocol::to_client::AuthOk{});
  EXPECT_EQ(sink.dropped(), 3u);
}

}  // namespace
}  // namespace qv::outbound
