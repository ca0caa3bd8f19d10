// A client id that held an end-to-end-encryption channel never gets a
// message in the clear again, whichever way the channel went (a refusal, the
// end of the connection), until a new handshake on it succeeds; the
// handshake's own replies still go, and no other client is touched.
#include <string>
#include <vector>

#include "client/gate_fixture.h"
#include "outbound/client_senders.h"
#include "outbound/daemon_message.h"
#include "session/history_delivery.h"

namespace qv::client::testing {
namespace {

using Withheld = GateFixture;

// What a session sends its reply target, of each kind a sink carries.
void session_output(outbound::RelayOutbound& sink, const std::string& client) {
  outbound::send_daemon_message(sink, client, Json{{"t", "chunk"}, {"session_id", "s"}, {"kind", "text"}, {"data", "x"}});
  outbound::send_error_message(sink, client, "s", "Session is already waiting for an agent response");
  // Thresholds that make every page a binary frame.
  session::send_history_payload(sink, client, "session_history", "s", session::GzipThresholds{0, 100.0}, true,
                                Json{{"t", "session_history"}, {"session_id", "s"}, {"history", Json::array()}});
}

TEST_F(Withheld, AfterARefusalNothingReachesTheIdInTheClear) {
  PhoneChannel phone = sealed_login("c");
  authorize_plain("b");
  Json tampered = phone.seal(Json{{"t", "list_dir"}, {"path", "/"}});
  tampered["c"] = "AAAA" + tampered["c"].get<std::string>().substr(4);
  send_json("c", tampered);
  auto refusal = sent();
  ASSERT_EQ(refusal.size(), 2u);
  EXPECT_EQ(refusal[0]["payload"], (Json{{"t", "e2ee_error"}, {"reason", "decrypt_failed"}}));

  session_output(*state.outbound, "c");
  EXPECT_EQ(sent(), std::vector<Json>{}) << "session output went out in the clear";
  // The handshake's replies are still readable by the phone.
  outbound::send_to_client(*state.outbound, "c",
                           protocol::to_client::E2eeError{protocol::E2eeErrorReason::DecryptFailed});
  EXPECT_EQ(sent().size(), 1u);
  // Other clients are untouched.
  session_output(*state.outbound, "b");
  EXPECT_EQ(sent().size(), 3u);

  // A new handshake on the id brings its messages back, sealed, counted from 1.
  PhoneChannel fresh = handshake("c");
  outbound::send_daemon_message(*state.outbound, "c", Json{{"t", "chunk"}, {"data", "y"}});
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(fresh.open(out[0]["payload"]), (Json{{"t", "chunk"}, {"data", "y"}}));
}

TEST_F(Withheld, AfterTheConnectionEndsNothingReachesTheIdInTheClear) {
  sealed_login("c");
  rt.block_on(end_client_connection(context(), "c"));
  session_output(*state.outbound, "c");
  EXPECT_EQ(sent(), std::vector<Json>{});
}

TEST_F(Withheld, AClientThatNeverHadAChannelStillGetsPlaintext) {
  authorize_plain("c");
  rt.block_on(end_client_connection(context(), "c"));
  session_output(*state.outbound, "c");
  EXPECT_EQ(sent().size(), 3u);
}

}  // namespace
}  // namespace qv::client::testing
