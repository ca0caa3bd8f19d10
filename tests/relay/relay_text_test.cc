#include "relay/relay_text.h"

#include <gtest/gtest.h>

#include "core/log_capture.h"
#include "relay/relay_fixtures.h"

namespace qv::relay {
namespace {

using namespace testing;

// A dispatch whose three functions record what reached them.
struct Recorded {
  explicit Recorded(pairing::PairingContext& pairing)
      : dispatch{.sink = tap.sink,
                 .pairing = pairing,
                 .client_message = [this](std::string id, json::Json payload, std::size_t) -> async::Task<void> {
                   messages.emplace_back(std::move(id), std::move(payload));
                   co_return;
                 },
                 .client_disconnect = [this](std::string id) -> async::Task<void> {
                   disconnects.push_back(std::move(id));
                   co_return;
                 },
                 .management = std::make_shared<ManagementTasks>(
                     [this](async::Share, protocol::RestRequest request) -> async::Task<protocol::WrittenRestResponse> {
                       requests.push_back(std::move(request));
                       co_return protocol::written_rest_response({.status = 200, .body = json::Json{{"ok", true}}});
                     },
                     tap.shared)} {}

  void handle(std::string text) { runtime.block_on(handle_relay_text(dispatch, std::move(text))); }

  async::Runtime runtime;
  SinkTap tap;
  RelayDispatch dispatch;
  std::vector<std::pair<std::string, json::Json>> messages;
  std::vector<std::string> disconnects;
  std::vector<protocol::RestRequest> requests;
};

class RelayText : public ::testing::Test {
 protected:
  PairedDevices devices;
  Recorded recorded{*devices.pairing};
};

TEST_F(RelayText, AClientMessageReachesTheHandlerWithItsIdAndPayload) {
  recorded.handle(R"({"type":"client_message","client_id":"c-1","payload":{"t":"auth","credential":"x"},"extra":[1,{"a":[]}]})");
  ASSERT_EQ(recorded.messages.size(), 1u);
  EXPECT_EQ(recorded.messages[0].first, "c-1");
  EXPECT_EQ(recorded.messages[0].second.dump(), R"({"t":"auth","credential":"x"})");
  EXPECT_TRUE(recorded.tap.take().empty());
}

TEST_F(RelayText, BadFramesAreSkippedWithTheirDebugLineAndWithoutTheirContent) {
  struct Case {
    std::string text;
    std::string line;  // empty: no line at all
  };
  const std::vector<Case> cases = {
      {"not json secret-ish", "DEBUG quillvane::relay: unparseable relay envelope; ignoring error="},
      {R"({"type":7})", "DEBUG quillvane::relay: unparseable relay envelope; ignoring error="},
      {R"({"type":"client_message","client_id":3,"payload":{}})", "unparseable relay envelope; ignoring"},
      {R"("just a string")", "unparseable relay envelope; ignoring"},
      {R"({"type":"mystery"})", "DEBUG quillvane::relay: unhandled relay envelope type envelope_type=mystery"},
      {R"({"type":"client_disconnectX","client_id":"c-1"})", "unhandled relay envelope type envelope_type=client_disconnectX"},
      {R"({"type":"relay_config","payload":{"a":1}})", "DEBUG quillvane::relay: received relay_config (ignored in this phase)"},
      {R"({"type":"client_message","payload":{"t":"auth"}})", ""},
      {R"({"type":"client_message","client_id":"c-1"})", ""},
      {R"({"type":"client_message","client_id":"c-1","payload":null})", ""},
  };
  for (const auto& c : cases) {
    core::log::LogCapture capture;
    recorded.handle(c.text);
    const auto lines = capture.lines();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << c.text << " logged " << (lines.empty() ? "" : lines[0]);
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.text;
      EXPECT_NE(lines[0].find(c.line), std::string::npos) << c.text << " logged " << lines[0];
      EXPECT_EQ(lines[0].find("secret-ish"), std::string::npos) << lines[0];
    }
  }
  EXPECT_TRUE(recorded.messages.empty());
  EXPECT_TRUE(recorded.disconnects.empty());
  EXPECT_TRUE(recorded.requests.empty());
  EXPECT_TRUE(recorded.tap.take().empty());
}

// Pairing envelopes belong to the pairing flow, whatever their payload; the
// general dispatch never sees them.
TEST_F(RelayText, PairingEnvelopesNeverReachTheDispatch) {
  core::log::LogCapture capture;
  for (std::string text : {R"({"type":"pair_claim","payload":"anything"})", R"({"type":"pair_pending"})",
                           R"({"type":"pair_expired","payload":{"pairing_id":"p"}})",
                           R"({"type":"pair_claim","client_id":"c-1","payload":{"t":"auth"}})"}) {
    recorded.handle(text);
  }
  EXPECT_TRUE(recorded.messages.empty());
  EXPECT_TRUE(recorded.disconnects.empty());
  EXPECT_FALSE(capture.contains("unhandled relay envelope type"));
  EXPECT_FALSE(capture.contains("unparseable relay envelope"));
}

TEST_F(RelayText, AClientDisconnectEndsThatClientOnly) {
  core::log::LogCapture capture;
  recorded.handle(R"({"type":"client_disconnect","client_id":"c-9"})");
  recorded.handle(R"({"type":"client_disconnect"})");
  EXPECT_EQ(recorded.disconnects, std::vector<std::string>{"c-9"});
  EXPECT_TRUE(capture.contains("DEBUG quillvane::relay: client disconnected client_id=c-9"));
  EXPECT_EQ(capture.lines().size(), 2u);
}

}  // namespace
}  // namespace qv::relay
