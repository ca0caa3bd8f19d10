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
#include "session/live_session.h"
#include "session/session_manager.h"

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

// A live session whose reply target is `client`, as attaching or prompting
// leaves it: it names the id as a place its output goes.
session::SharedLocked<std::string> target_of_a_session(daemon::DaemonState& state, const std::string& client) {
  auto target = session::make_locked<std::string>(client);
  session::LiveSession live;
  live.reply_target = target;
  auto& sessions = *state.sessions->live_sessions;
  auto guard = sessions.mutex.try_lock();
  sessions.sessions.emplace("s", std::move(live));
  return target;
}

TEST_F(Withheld, AfterTheConnectionEndsNothingReachesTheIdInTheClear) {
  sealed_login("c");
  auto target = target_of_a_session(state, "c");
  rt.block_on(end_client_connection(context(), "c"));
  session_output(*state.outbound, "c");
  EXPECT_EQ(sent(), std::vector<Json>{});

  // Once nothing names the id any more, it is no longer kept (the list of
  // such ids stays bounded): the next end of a connection lets it go.
  {
    auto guard = target->mutex.try_lock();
    target->value = "b";
  }
  authorize_plain("b");
  rt.block_on(end_client_connection(context(), "b"));
  session_output(*state.outbound, "c");
  EXPECT_EQ(sent().size(), 3u);
}

TEST_F(Withheld, AClientThatNeverHadAChannelStillGetsPlaintext) {
  authorize_plain("c");
  rt.block_on(end_client_connection(context(), "c"));
  session_output(*state.outbound, "c");
  EXPECT_EQ(sent().size(), 3u);
}

}  // namespace
}  // namespace qv::client::testing
