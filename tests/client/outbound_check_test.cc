// Whether a message may go to a client id is decided as it is queued, from
// what the client's current connection has proven: sealed when it holds a
// channel and is authorized, in the clear when it is authorized in the clear
// and never lost a channel on this connection, otherwise not at all. The
// admission code's own replies are the one exception. And the end of a
// connection lets go of everything kept under its id.
#include <functional>
#include <string>
#include <vector>

#include "client/gate_fixture.h"
#include "live_preview/preview_update.h"
#include "outbound/client_senders.h"
#include "outbound/daemon_message.h"
#include "session/history_delivery.h"
#include "session/live_session.h"
#include "session/session_manager.h"

namespace qv::client::testing {
namespace {

class OutboundCheck : public GateFixture {
 protected:
  // What a session sends its reply target: a message with a hint, an error,
  // and a history page as a binary frame.
  void session_output(const outbound::ClientConnection& to) {
    outbound::send_daemon_message(*state.outbound, to,
                                  Json{{"t", "chunk"}, {"session_id", "s"}, {"kind", "text"}, {"data", "x"}});
    outbound::send_error_message(*state.outbound, to, "s", "prompt failed");
    // Thresholds that make every page a binary frame.
    session::send_history_payload(*state.outbound, to, "session_history", "s", session::GzipThresholds{0, 100.0},
                                  true, Json{{"t", "session_history"}, {"session_id", "s"}, {"history", Json::array()}});
  }

  // How each of the three left for the connection: "clear", "sealed", or
  // nothing at all.
  std::vector<std::string> how_output_leaves(const outbound::ClientConnection& to) {
    session_output(to);
    std::vector<std::string> out;
    for (const Json& e : sent()) {
      if (e.contains("binary")) {
        out.push_back(e["binary"].value("type", "") == "e2ee_enc" ? "sealed" : "clear");
      } else {
        EXPECT_EQ(e["target_client_id"], to.client_id) << e;
        out.push_back(e["payload"].value("t", "") == "enc" ? "sealed" : "clear");
      }
    }
    return out;
  }
  // The same for the connection that holds the id now, as a message it sent
  // would be answered.
  std::vector<std::string> how_output_leaves(const std::string& client) {
    return how_output_leaves(state.outbound->connection_of(client));
  }

  // An admission reply, as the gate sends it before a close.
  std::vector<Json> admission_reply(const std::string& client) {
    outbound::send_admission_reply(*state.outbound, client,
                                   protocol::to_client::E2eeError{protocol::E2eeErrorReason::DecryptFailed});
    return sent();
  }

  // A sealed frame that does not open: refused, the channel taken away,
  // the connection still up.
  void tamper(PhoneChannel& phone, const std::string& client) {
    Json tampered = phone.seal(Json{{"t", "list_dir"}, {"path", "/"}});
    tampered["c"] = "AAAA" + tampered["c"].get<std::string>().substr(4);
    send_json(client, tampered);
    sent();
  }
};

TEST_F(OutboundCheck, EachAdmissionStateDecidesHowMessagesLeave) {
  using Steps = std::function<void()>;
  const std::vector<std::string> clear(3, "clear"), sealed(3, "sealed"), none;
  struct Row {
    const char* state;
    Steps steps;
    std::vector<std::string> leaves;
  };
  const Row rows[] = {
      {"authorized in the clear", [this] { authorize_plain("c"); }, clear},
      {"authorized over a channel", [this] { sealed_login("c"); }, sealed},
      {"a channel, not yet authorized", [this] { handshake("c"); }, none},
      {"never seen", [] {}, none},
      {"refused", [this] { send("c", msg::Auth{"not-a-credential"}); sent(); }, none},
      {"its channel taken away (a refusal)",
       [this] {
         PhoneChannel phone = sealed_login("c");
         tamper(phone, "c");
       },
       none},
      {"its channel taken away, then authorized in the clear on the same connection",
       [this] {
         PhoneChannel phone = sealed_login("c");
         tamper(phone, "c");
         authorize_plain("c");
       },
       none},
      {"a new channel after the one taken away",
       [this] {
         PhoneChannel phone = sealed_login("c");
         tamper(phone, "c");
         sealed_login("c");
       },
       sealed},
      {"its connection ended (authorized in the clear)",
       [this] {
         authorize_plain("c");
         rt.block_on(end_client_connection(context(), "c"));
       },
       none},
      {"its connection ended (over a channel)",
       [this] {
         sealed_login("c");
         rt.block_on(end_client_connection(context(), "c"));
       },
       none},
      {"the relay connection ended",
       [this] {
         sealed_login("c");
         rt.block_on(end_all_client_connections(context()));
       },
       none},
      {"the id reused by a new connection, not yet authorized",
       [this] {
         authorize_plain("c");
         rt.block_on(end_client_connection(context(), "c"));
         send("c", msg::ListDir{"/"});
         sent();
       },
       none},
      {"the id reused by a new connection that authorized in the clear",
       [this] {
         sealed_login("c");
         rt.block_on(end_client_connection(context(), "c"));
         authorize_plain("c");
       },
       clear},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    // Each row starts from a fresh connection table: every client gone.
    rt.block_on(end_all_client_connections(context()));
    sent();
    row.steps();
    EXPECT_EQ(how_output_leaves("c"), row.leaves);
    // The admission code's reply leaves, readable, whatever the state.
    auto reply = admission_reply("c");
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0]["payload"], (Json{{"t", "e2ee_error"}, {"reason", "decrypt_failed"}}));
  }
}

// Only the admission code's mark lets a message pass unadmitted: a payload
// shaped like a handshake reply is an ordinary message otherwise.
TEST_F(OutboundCheck, OnlyTheMarkMakesAnAdmissionReply) {
  outbound::send_to_client(*state.outbound, state.outbound->connection_of("c"),
                           protocol::to_client::E2eeError{protocol::E2eeErrorReason::DecryptFailed});
  EXPECT_EQ(sent(), std::vector<Json>{});
  EXPECT_EQ(state.outbound->withheld(), 1u);
}

// A connection that comes to hold an ended connection's id, even one that
// authenticates, gets nothing of what the sessions kept addressed to that
// connection (their reply targets), until it attaches or commands them itself.
TEST_F(OutboundCheck, AnEndedConnectionsSessionsSendToNoOne) {
  authorize_plain("c");
  authorize_plain("b");
  const outbound::ClientConnection mine = state.outbound->connection_of("c");
  const outbound::ClientConnection theirs = state.outbound->connection_of("b");
  rt.block_on(end_client_connection(context(), "c"));
  authorize_plain("c");
  EXPECT_EQ(how_output_leaves(mine), std::vector<std::string>{});
  EXPECT_EQ(how_output_leaves(theirs), std::vector<std::string>(3, "clear"));
  EXPECT_EQ(how_output_leaves("c"), std::vector<std::string>(3, "clear"));

  // The relay connection's end: every session's.
  rt.block_on(end_all_client_connections(context()));
  authorize_plain("b");
  EXPECT_EQ(how_output_leaves(theirs), std::vector<std::string>{});
}

// A preview start outlasts the connection that asked for it: a later
// connection given the same id does not hear how it went, even once it is
// authorized; one that became a recipient itself does.
TEST_F(OutboundCheck, APreviewRecipientIsTheConnectionThatAsked) {
  authorize_plain("c");
  const live_preview::PreviewRecipient asked{"s", state.outbound->connection_of("c")};
  EXPECT_NE(asked.client.admission, 0u);
  rt.block_on(end_client_connection(context(), "c"));
  authorize_plain("c");
  live_preview::send_live_preview_update(*state.outbound, {asked}, Json{{"enabled", true}});
  EXPECT_EQ(sent(), std::vector<Json>{});
  const live_preview::PreviewRecipient now{"s", state.outbound->connection_of("c")};
  live_preview::send_live_preview_update(*state.outbound, {now}, Json{{"enabled", true}});
  EXPECT_EQ(sent().size(), 1u);
  // Kept from no admission at all: no connection that holds the id later fits it.
  const live_preview::PreviewRecipient unadmitted{"s", state.outbound->connection_of("d")};
  EXPECT_EQ(unadmitted.client.admission, 0u);
  authorize_plain("d");
  live_preview::send_live_preview_update(*state.outbound, {unadmitted}, Json{{"enabled", true}});
  EXPECT_EQ(sent(), std::vector<Json>{});
}

// The relay connection's end forgets every client's history settings, as
// each client's own end forgets its own.
TEST_F(OutboundCheck, AnEndedConnectionsHistorySettingsAreForgotten) {
  for (const std::string client : {"c1", "c2"}) {
    state.sessions->history_thinning_versions->value.emplace(client, 1);
    state.sessions->binary_history_clients->value.insert(client);
  }
  rt.block_on(end_client_connection(context(), "c1"));
  EXPECT_FALSE(state.sessions->history_thinning_versions->value.contains("c1"));
  EXPECT_TRUE(state.sessions->history_thinning_versions->value.contains("c2"));
  rt.block_on(end_all_client_connections(context()));
  EXPECT_TRUE(state.sessions->history_thinning_versions->value.empty());
  EXPECT_TRUE(state.sessions->binary_history_clients->value.empty());
}

}  // namespace
}  // namespace qv::client::testing
