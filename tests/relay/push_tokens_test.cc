#include "relay/push_tokens.h"

#include <gtest/gtest.h>

#include "core/log_capture.h"
#include "relay/relay_fixtures.h"

namespace qv::relay {
namespace {

using namespace testing;

class PushTokens : public ::testing::Test {
 protected:
  PushTokens() {
    if (!pairing::authorize_client(*devices.pairing, "c-1", devices.plain_credential)) throw std::runtime_error("auth");
  }
  PairedDevices devices;
  SinkTap tap;
};

TEST_F(PushTokens, RegisterSendsTheDeviceTokenAndPlatformInOrder) {
  core::log::LogCapture capture;
  register_push_token(tap.sink, devices.pairing.get(), "c-1", "tok-123", protocol::PushPlatform::Android);
  register_push_token(tap.sink, devices.pairing.get(), "c-1", "tok-456", protocol::PushPlatform::Ios);
  const auto sent = tap.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].dump(), R"({"type":"push_register","payload":{"device_id":")" + devices.plain_device +
                                R"(","token":"tok-123","platform":"android"}})");
  EXPECT_EQ(sent[1]["payload"]["platform"], "ios");
  EXPECT_TRUE(capture.contains("DEBUG quillvane::relay: push token registered with relay client_id=c-1"));
  EXPECT_FALSE(capture.contains("tok-123")) << "a push token reached the log";
}

TEST_F(PushTokens, UnregisterSendsTheDeviceOnly) {
  unregister_push_token(tap.sink, devices.pairing.get(), "c-1");
  const auto sent = tap.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dump(), R"({"type":"push_unregister","payload":{"device_id":")" + devices.plain_device + R"("}})");
}

TEST_F(PushTokens, WithoutAnAuthenticatedDeviceNothingIsSent) {
  core::log::LogCapture capture;
  register_push_token(tap.sink, devices.pairing.get(), "c-unknown", "t", protocol::PushPlatform::Ios);
  register_push_token(tap.sink, nullptr, "c-1", "t", protocol::PushPlatform::Ios);
  EXPECT_EQ(capture.lines().size(), 2u);
  EXPECT_TRUE(capture.contains(
      "DEBUG quillvane::relay: register_push_token without an authenticated device_id; ignored client_id=c-unknown"));
  capture.clear();
  unregister_push_token(tap.sink, devices.pairing.get(), "c-unknown");
  unregister_push_token(tap.sink, nullptr, "c-1");
  pairing::forget_client(*devices.pairing, "c-1");
  unregister_push_token(tap.sink, devices.pairing.get(), "c-1");
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_TRUE(tap.take().empty());
}

}  // namespace
}  // namespace qv::relay
