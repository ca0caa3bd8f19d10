#include "live_preview/preview_update.h"

#include <gtest/gtest.h>

#include "outbound/sink_fixture.h"

namespace qv::live_preview {
namespace {

using json::Json;
using outbound::testing::PluggedSink;

const Json kState = Json::parse(R"({"enabled":true,"port":3000,"scope":"project","status":"starting","updated_at":1})");

TEST(SendLivePreviewUpdate, OneMessagePerRecipientInListOrder) {
  PluggedSink p;
  send_live_preview_update(*p.sink, {{"s1", "c1"}, {"s2", "c1"}, {"s3", "c2"}}, kState);
  auto sent = p.drain();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].data,
            R"({"type":"daemon_message","target_client_id":"c1","payload":{"t":"live_preview_update","session_id":"s1",)"
            R"("live_preview":{"enabled":true,"port":3000,"scope":"project","status":"starting","updated_at":1}}})");
  const char* sessions[] = {"s1", "s2", "s3"};
  const char* clients[] = {"c1", "c1", "c2"};
  for (size_t i = 0; i < sent.size(); ++i) {
    Json envelope = Json::parse(sent[i].data);
    EXPECT_EQ(envelope["target_client_id"], clients[i]);
    EXPECT_EQ(envelope["payload"]["session_id"], sessions[i]);
    EXPECT_EQ(envelope["payload"]["live_preview"], kState);
    EXPECT_FALSE(envelope.contains("notify"));
  }
}

TEST(SendLivePreviewUpdate, EmptyListSendsNothing) {
  PluggedSink p;
  send_live_preview_update(*p.sink, {}, kState);
  EXPECT_TRUE(p.drain().empty());
}

TEST(SendLivePreviewUpdate, UnpluggedSinkDropsAndCounts) {
  outbound::RelayOutbound sink;
  send_live_preview_update(sink, {{"s1", "c1"}, {"s2", "c2"}}, kState);
  EXPECT_EQ(sink.dropped(), 2u);
}

}  // namespace
}  // namespace qv::live_preview
