#include "relay/relay_rest.h"

#include <gtest/gtest.h>

#include "core/log_capture.h"
#include "relay/relay_fixtures.h"

namespace qv::relay {
namespace {

using namespace testing;

class RelayRest : public ::testing::Test {
 protected:
  RelayRest()
      : dispatch{.sink = tap.sink,
                 .pairing = *devices.pairing,
                 .client_message = {},
                 .client_disconnect = {},
                 .management = std::make_shared<ManagementTasks>(
                     [this](async::Share, protocol::RestRequest request) -> async::Task<protocol::WrittenRestResponse> {
                       requests.push_back(std::move(request));
                       co_return protocol::written_rest_response(
                           {.status = 404, .body = json::Json{{"error", "not_found"}, {"path", requests.back().path}}});
                     },
                     tap.shared)} {}

  // The one rest_response the request got, or none.
  std::optional<Json> answer(const Json& envelope) {
    runtime.block_on(handle_relay_text(dispatch, envelope.dump()));
    EXPECT_TRUE(wait_idle(*dispatch.management));
    auto sent = tap.take();
    EXPECT_LE(sent.size(), 1u);
    if (sent.empty()) return std::nullopt;
    return sent[0];
  }

  Json request(std::optional<std::string> credential) {
    Json payload{{"method", "GET"}, {"path", "/sessions"}, {"query", {{"limit", "5"}}}, {"body", {{"x", 1}}}};
    if (credential) payload["credential"] = *credential;
    return Json{{"id", "r-1"}, {"type", "rest_request"}, {"payload", payload}};
  }

  PairedDevices devices;
  async::Runtime runtime;
  SinkTap tap;
  RelayDispatch dispatch;
  std::vector<protocol::RestRequest> requests;
};

TEST_F(RelayRest, AVerifiedRequestGetsTheRoutersAnswerWithItsId) {
  auto reply = answer(request(devices.plain_credential));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dump(),
            R"({"id":"r-1","type":"rest_response","payload":{"status":404,"body":{"error":"not_found","path":"/sessions"}}})");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].query.at("limit"), "5");
  EXPECT_EQ(requests[0].body->dump(), R"({"x":1})");
  EXPECT_FALSE(requests[0].credential) << "the router never sees the credential";
}

TEST_F(RelayRest, EveryRefusalRow) {
  struct Case {
    std::string name;
    Json envelope;
    std::optional<std::string> reply;  // the whole answer; none: no answer
    std::string line;
  };
  Json with_credential = request(devices.plain_credential);
  Json no_id = with_credential;
  no_id.erase("id");
  const std::vector<Case> cases = {
      {"no id", no_id, std::nullopt, "DEBUG quillvane::relay: received rest_request without id; ignoring"},
      {"no payload", Json{{"id", "r-2"}, {"type", "rest_request"}},
       R"({"id":"r-2","type":"rest_response","payload":{"status":400,"body":{"error":"invalid_rest_request"}}})", ""},
      {"null payload", Json{{"id", "r-3"}, {"type", "rest_request"}, {"payload", nullptr}},
       R"({"id":"r-3","type":"rest_response","payload":{"status":400,"body":{"error":"invalid_rest_request"}}})", ""},
      {"no method", Json{{"id", "r-4"}, {"type", "rest_request"}, {"payload", {{"path", "/x"}}}},
       R"({"id":"r-4","type":"rest_response","payload":{"status":400,"body":{"error":"invalid_rest_request"}}})",
       "DEBUG quillvane::relay: invalid rest_request payload error="},
      {"query value not text",
       Json{{"id", "r-5"}, {"type", "rest_request"}, {"payload", {{"method", "GET"}, {"path", "/x"}, {"query", {{"limit", 5}}}}}},
       R"({"id":"r-5","type":"rest_response","payload":{"status":400,"body":{"error":"invalid_rest_request"}}})",
       "invalid rest_request payload"},
      {"absent credential", request(std::nullopt),
       R"({"id":"r-1","type":"rest_response","payload":{"status":401,"body":{"error":"unauthorized"}}})",
       "WARN quillvane::relay: REST request with invalid/absent credential refused"},
      {"empty credential", request(""),
       R"({"id":"r-1","type":"rest_response","payload":{"status":401,"body":{"error":"unauthorized"}}})",
       "REST request with invalid/absent credential refused"},
      {"wrong credential", request("not-a-credential"),
       R"({"id":"r-1","type":"rest_response","payload":{"status":401,"body":{"error":"unauthorized"}}})",
       "REST request with invalid/absent credential refused"},
      {"revoked device", request(devices.revoked_credential),
       R"({"id":"r-1","type":"rest_response","payload":{"status":401,"body":{"error":"unauthorized"}}})",
       "REST request with invalid/absent credential refused"},
      {"device enrolled for end-to-end encryption", request(devices.enrolled_credential),
       R"({"id":"r-1","type":"rest_response","payload":{"status":401,"body":{"error":"unauthorized"}}})",
       "REST request with invalid/absent credential refused"},
  };
  for (const auto& c : cases) {
    core::log::LogCapture capture;
    auto reply = answer(c.envelope);
    if (c.reply) {
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ(reply->dump(), *c.reply) << c.name;
    } else {
      EXPECT_FALSE(reply) << c.name;
    }
    const auto lines = capture.lines();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_NE(lines[0].find(c.line), std::string::npos) << c.name << ": " << lines[0];
      for (const auto* secret : {&devices.plain_credential, &devices.revoked_credential, &devices.enrolled_credential}) {
        EXPECT_EQ(lines[0].find(*secret), std::string::npos) << lines[0];
      }
    }
  }
  EXPECT_TRUE(requests.empty()) << "the router was called for a refused request";
}

TEST_F(RelayRest, TheArrayFormReadsAndOnlyTheIdIsCopied) {
  Json envelope = Json::array({"r-7", "rest_request", "c-1", "t-1",
                               Json::array({"DELETE", "/sessions/x", Json::object(), nullptr, devices.other_credential})});
  auto reply = answer(envelope);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], "r-7");
  EXPECT_FALSE(reply->contains("client_id"));
  EXPECT_FALSE(reply->contains("target_client_id"));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_FALSE(requests[0].body);
}

}  // namespace
}  // namespace qv::relay
