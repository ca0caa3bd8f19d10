// The admission gate: every refusal row with its log line, reply, close
// request and table state, the two ways in (credential, handshake and sealed
// auth), sealed traffic, and the connection without a gate.
#include <sys/inotify.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "client/gate_fixture.h"
#include "bridge/permission_registry.h"
#include "client/refusal.h"
#include "session/session_manager.h"

namespace qv::client::testing {
namespace {

using Reason = protocol::E2eeErrorReason;

constexpr char kClient[] = "c";
constexpr char kBystander[] = "b";

// What the client was before the message under test.
enum class Before { New, Authorized, Channel, SealedLogin };

struct RefusalCase {
  std::string name;
  Before before;
  // The message, made from the phone's channel (unused when there is none).
  std::function<Json(PhoneChannel&, const PairedHome&)> message;
  // Expected: a row of the gate, or (for the handshake's own refusals) a
  // reply and close reason without the gate's log text.
  std::optional<Refusal> row;
  std::optional<Reason> reply;
  std::string close;
  bool forgotten = false;
};

Json rest_request() { return Json{{"t", "rest_request"}, {"id", "r1"}, {"method", "GET"}, {"path", "/agents"}}; }
Json list_dir() { return Json{{"t", "list_dir"}, {"path", "/"}}; }

std::vector<RefusalCase> refusal_cases() {
  auto sealed = [](Json inner) { return [inner](PhoneChannel& p, const PairedHome&) { return p.seal(inner); }; };
  auto plain = [](Json m) { return [m](PhoneChannel&, const PairedHome&) { return m; }; };
  auto broken = [](std::function<void(Json&)> change) {
    return [change](PhoneChannel& p, const PairedHome&) {
      Json enc = p.seal(list_dir());
      change(enc);
      return enc;
    };
  };
  auto flip = [](Json& enc) {
    std::string c = enc["c"].get<std::string>();
    c[0] = c[0] == 'A' ? 'B' : 'A';
    enc["c"] = c;
  };
  return {
      {"NestedHandshake", Before::SealedLogin, sealed(Json{{"t", "e2ee_hs1"}, {"device_id", "d"}, {"eph_pub", "x"}}),
       Refusal::NestedFrame, Reason::BadHandshake, "e2ee_bad_handshake", true},
      {"NestedEnc", Before::Channel, sealed(Json{{"t", "enc"}, {"n", 2}, {"c", "AAAA"}}), Refusal::NestedFrame,
       Reason::BadHandshake, "e2ee_bad_handshake", true},
      {"SealedAuthOfAnotherDevice", Before::Channel,
       [](PhoneChannel& p, const PairedHome& h) { return p.seal(Json{{"t", "auth"}, {"credential", h.other.credential}}); },
       Refusal::SealedAuthRefused, std::nullopt, "unauthorized", true},
      {"SealedAuthWithoutCredential", Before::Channel, sealed(Json{{"t", "auth"}}), Refusal::SealedAuthRefused,
       std::nullopt, "unauthorized", true},
      {"SealedAuthOfRevokedDevice", Before::Channel,
       [](PhoneChannel& p, const PairedHome& h) { return p.seal(Json{{"t", "auth"}, {"credential", h.revoked.credential}}); },
       Refusal::SealedAuthRefused, std::nullopt, "unauthorized", true},
      {"SealedRestBeforeAuth", Before::Channel, sealed(rest_request()), Refusal::SealedRestBeforeAuth, std::nullopt,
       "unauthorized", false},
      {"SealedListDirBeforeAuth", Before::Channel, sealed(list_dir()), Refusal::BeforeAuth, std::nullopt,
       "unauthorized", false},
      {"EncWithoutHandshake", Before::New, plain(Json{{"t", "enc"}, {"n", 1}, {"c", "AAAA"}}),
       Refusal::EncWithoutChannel, Reason::DecryptFailed, "e2ee_decrypt_failed", true},
      {"EncFromAuthorizedPlaintextClient", Before::Authorized, plain(Json{{"t", "enc"}, {"n", 1}, {"c", "AAAA"}}),
       Refusal::EncWithoutChannel, Reason::DecryptFailed, "e2ee_decrypt_failed", true},
      {"EncTampered", Before::SealedLogin, broken(flip), Refusal::FrameDidNotOpen, Reason::DecryptFailed,
       "e2ee_decrypt_failed", true},
      {"EncPadded", Before::SealedLogin, broken([](Json& e) { e["c"] = e["c"].get<std::string>() + "="; }),
       Refusal::FrameDidNotOpen, Reason::DecryptFailed, "e2ee_decrypt_failed", true},
      {"EncNotBase64url", Before::SealedLogin, broken([](Json& e) { e["c"] = "a+b/"; }), Refusal::FrameDidNotOpen,
       Reason::DecryptFailed, "e2ee_decrypt_failed", true},
      {"EncShorterThanItsTag", Before::SealedLogin, broken([](Json& e) { e["c"] = "AAAAAAAAAAAAAAAAAAAA"; }),
       Refusal::FrameDidNotOpen, Reason::DecryptFailed, "e2ee_decrypt_failed", true},
      {"EncRepeatedCounter", Before::SealedLogin, broken([](Json& e) { e["n"] = e["n"].get<std::uint64_t>() - 1; }),
       Refusal::FrameDidNotOpen, Reason::DecryptFailed, "e2ee_decrypt_failed", true},
      {"EncSkippedCounter", Before::SealedLogin, broken([](Json& e) { e["n"] = e["n"].get<std::uint64_t>() + 1; }),
       Refusal::FrameDidNotOpen, Reason::DecryptFailed, "e2ee_decrypt_failed", true},
      {"PlaintextListDirOnChannel", Before::SealedLogin, plain(list_dir()), Refusal::PlaintextOnChannel,
       Reason::PlaintextRefused, "e2ee_plaintext_refused", true},
      {"PlaintextAuthOnChannel", Before::Channel,
       [](PhoneChannel&, const PairedHome& h) { return Json{{"t", "auth"}, {"credential", h.enrolled.credential}}; },
       Refusal::PlaintextOnChannel, Reason::PlaintextRefused, "e2ee_plaintext_refused", true},
      {"PlaintextRestOnChannel", Before::SealedLogin, plain(rest_request()), Refusal::PlaintextOnChannel,
       Reason::PlaintextRefused, "e2ee_plaintext_refused", true},
      {"PlaintextAuthOfEnrolledDevice", Before::New,
       [](PhoneChannel&, const PairedHome& h) { return Json{{"t", "auth"}, {"credential", h.enrolled.credential}}; },
       Refusal::PlaintextAuthEnrolled, Reason::PlaintextRefused, "e2ee_plaintext_refused", true},
      {"PlaintextRestOfAuthorizedClient", Before::Authorized, plain(rest_request()), Refusal::PlaintextRest,
       Reason::PlaintextRefused, "e2ee_plaintext_refused", false},
      {"PlaintextRestOfNewClient", Before::New, plain(rest_request()), Refusal::PlaintextRest,
       Reason::PlaintextRefused, "e2ee_plaintext_refused", false},
      {"ListDirBeforeAuth", Before::New, plain(list_dir()), Refusal::BeforeAuth, std::nullopt, "unauthorized", false},
      {"PromptBeforeAuth", Before::New,
       plain(Json{{"t", "prompt"}, {"session_id", "s"}, {"text", "hi"}}), Refusal::BeforeAuth, std::nullopt,
       "unauthorized", false},
      {"AuthWithUnknownCredential", Before::New, plain(Json{{"t", "auth"}, {"credential", "not-a-credential"}}),
       Refusal::AuthRefused, std::nullopt, "unauthorized", false},
      {"AuthWithoutCredential", Before::New, plain(Json{{"t", "auth"}}), Refusal::AuthRefused, std::nullopt,
       "unauthorized", false},
      {"AuthWithBlankCredential", Before::New, plain(Json{{"t", "auth"}, {"credential", " \t "}}), Refusal::AuthRefused,
       std::nullopt, "unauthorized", false},
      {"AuthOfRevokedDevice", Before::New,
       [](PhoneChannel&, const PairedHome& h) { return Json{{"t", "auth"}, {"credential", h.revoked.credential}}; },
       Refusal::AuthRefused, std::nullopt, "unauthorized", false},
      {"AuthRefusedAfterAuthorized", Before::Authorized, plain(Json{{"t", "auth"}, {"credential", "wrong"}}),
       Refusal::AuthRefused, std::nullopt, "unauthorized", false},
      // The handshake responder's own refusals, reached through the gate.
      {"HandshakeOfDeviceNotEnrolled", Before::New,
       [](PhoneChannel&, const PairedHome& h) {
         return Json{{"t", "e2ee_hs1"}, {"device_id", h.plain.device_id},
                     {"eph_pub", core::base64url_encode(core::x25519_generate().value().public_key)}};
       },
       std::nullopt, Reason::NotEnrolled, "e2ee_not_enrolled", true},
      {"SecondHandshake", Before::SealedLogin,
       [](PhoneChannel&, const PairedHome& h) {
         return Json{{"t", "e2ee_hs1"}, {"device_id", h.enrolled.device_id},
                     {"eph_pub", core::base64url_encode(core::x25519_generate().value().public_key)}};
       },
       std::nullopt, Reason::BadHandshake, "e2ee_bad_handshake", true},
  };
}

class Refusals : public GateFixture, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, LogThenReplyThenCloseThenForget) {
  const RefusalCase& c = GetParam();
  authorize_plain(kBystander);
  PhoneChannel phone;
  switch (c.before) {
    case Before::New: break;
    case Before::Authorized: authorize_plain(kClient); break;
    case Before::Channel: phone = handshake(kClient); break;
    case Before::SealedLogin: phone = sealed_login(kClient); break;
  }
  const std::optional<bool> flag_before = auth_flag(kClient);
  const bool channel_before = has_channel(kClient);
  Json message = c.message(phone, paired);

  core::log::LogCapture log("debug");
  send_json(kClient, std::move(message));

  // Log first: one WARN line of the row, naming the client.
  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  if (c.row) {
    ASSERT_EQ(lines.size(), 1u) << lines[0];
    const RefusalRow& row = refusal_row(*c.row);
    EXPECT_NE(lines[0].find("WARN quillvane::relay: " + std::string(row.log)), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("client_id=c"), std::string::npos) << lines[0];
    // The row agrees with what this case expects.
    EXPECT_EQ(row.reply, c.reply);
    EXPECT_EQ(row.close_reason, c.close);
    EXPECT_EQ(row.forget, c.forgotten);
  } else {
    EXPECT_NE(lines.back().find("WARN quillvane::relay: "), std::string::npos) << lines.back();
  }

  // Then the reply, readable without a channel, then the close request; nothing else, and only to this client.
  std::vector<Json> expected;
  if (c.reply) {
    expected.push_back(Json{{"type", "daemon_message"},
                            {"target_client_id", kClient},
                            {"payload", Json{{"t", "e2ee_error"}, {"reason", protocol::e2ee_error_reason_to_json(*c.reply)}}}});
  }
  expected.push_back(
      Json{{"type", "close_client"}, {"target_client_id", kClient}, {"payload", Json{{"reason", c.close}}}});
  EXPECT_EQ(sent(), expected);

  // Then the tables.
  if (c.forgotten) {
    EXPECT_EQ(auth_flag(kClient), std::nullopt);
    EXPECT_EQ(device_of(kClient), std::nullopt);
    EXPECT_FALSE(has_channel(kClient));
  } else {
    EXPECT_EQ(has_channel(kClient), channel_before);
    if (c.row == Refusal::AuthRefused) {
      EXPECT_EQ(auth_flag(kClient), std::optional<bool>(true));
      if (!flag_before) {
        EXPECT_EQ(device_of(kClient), std::nullopt) << "a refused client has no device";
      }
    } else {
      EXPECT_EQ(auth_flag(kClient), flag_before);
    }
  }
  // No refusal touches another client.
  EXPECT_EQ(auth_flag(kBystander), std::optional<bool>(false));
  EXPECT_EQ(device_of(kBystander), paired.plain.device_id);
}

INSTANTIATE_TEST_SUITE_P(Gate, Refusals, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return info.param.name; });

using Gate = GateFixture;

TEST_F(Gate, PlaintextAuthTellsOnlyTheRelay) {
  core::log::LogCapture log("debug");
  send_json(kClient, Json{{"t", "auth"}, {"credential", "  " + paired.plain.credential + "\n"}});
  EXPECT_EQ(sent(), (std::vector<Json>{Json{
                        {"type", "client_authed"},
                        {"payload", Json{{"client_id", kClient}, {"device_id", paired.plain.device_id}}}}}));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("INFO quillvane::relay: relay client authorized"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("client_id=c"), std::string::npos) << lines[0];
  EXPECT_EQ(auth_flag(kClient), std::optional<bool>(false));
  EXPECT_EQ(device_of(kClient), paired.plain.device_id);
}

// A verification of a device last seen more than a second ago saves the store
// (its new last-seen time) once, also when the plaintext auth goes on to check
// the device's enrollment.
TEST_F(Gate, PlaintextAuthSavesTheStoreOnce) {
  for (const PairedPhone* device : {&paired.plain, &paired.enrolled}) {
    {
      auto store = state.pairing->store.lock();
      for (auto& row : store->devices) row.last_seen_at = "2026-01-01T00:00:00Z";
    }
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(inotify_add_watch(fd, config_dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    send_json(kClient, Json{{"t", "auth"}, {"credential", device->credential}});
    int saves = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        if (event->len > 0 && std::string(event->name) == "pairings.json") ++saves;
        p += sizeof(inotify_event) + event->len;
      }
    }
    close(fd);
    EXPECT_EQ(saves, 1) << device->device_id;
    rt.block_on(end_client_connection(context(), kClient));
    sent();
  }
}

TEST_F(Gate, RefusedClientMayAuthenticateAgain) {
  send_json(kClient, Json{{"t", "auth"}, {"credential", "wrong"}});
  send_json(kClient, list_dir());
  sent();
  send_json(kClient, Json{{"t", "auth"}, {"credential", paired.other.credential}});
  EXPECT_EQ(sent().at(0).value("type", ""), "client_authed");
  send_json(kClient, list_dir());
  EXPECT_EQ(sent().at(0).at("payload").value("t", ""), "dir_listing");
  EXPECT_EQ(device_of(kClient), paired.other.device_id);
}

TEST_F(Gate, SealedAuthAnswersSealedAuthOkThenTellsTheRelay) {
  PhoneChannel phone = handshake(kClient);
  EXPECT_TRUE(has_channel(kClient));
  EXPECT_EQ(auth_flag(kClient), std::nullopt) << "a handshake does not authorize";
  core::log::LogCapture log("debug");
  send_json(kClient, phone.seal(Json{{"t", "auth"}, {"credential", paired.enrolled.credential}}));
  auto out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].value("type", ""), "daemon_message");
  EXPECT_EQ(out[0].value("target_client_id", ""), kClient);
  EXPECT_EQ(phone.open(out[0].at("payload")), (Json{{"t", "auth_ok"}}));
  EXPECT_EQ(out[1], (Json{{"type", "client_authed"},
                          {"payload", Json{{"client_id", kClient}, {"device_id", paired.enrolled.device_id}}}}));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("INFO quillvane::relay: e2ee relay client authorized"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("client_id=c"), std::string::npos) << lines[0];
}

TEST_F(Gate, SealedRepliesCountUpAndRestRequestsAreAnswered) {
  PhoneChannel phone = sealed_login(kClient);  // auth_ok was n = 1
  send_json(kClient, phone.seal(list_dir()));
  send_json(kClient, phone.seal(Json{{"t", "rest_request"}, {"id", "q7"}, {"method", "GET"}, {"path", "/nowhere"}}));
  send_json(kClient, phone.seal(Json{{"t", "e2ee_enroll"}, {"device_id", "d"}, {"device_pubkey", "k"}, {"mac", "m"}}));
  auto out = sent();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(phone.open(out[0].at("payload")).value("t", ""), "dir_listing");
  EXPECT_EQ(phone.open(out[1].at("payload")),
            (Json{{"t", "rest_response"}, {"id", "q7"}, {"status", 404},
                  {"body", Json{{"error", "not_found"}, {"path", "/nowhere"}}}}));
  // A key that is not 32 bytes is refused before the ceremony is looked at.
  EXPECT_EQ(phone.open(out[2].at("payload")), (Json{{"t", "e2ee_enroll_error"}, {"reason", "bad_mac"}}));
  EXPECT_EQ(phone.received, 4u);
}

TEST_F(Gate, UnreadableSealedMessageIsIgnoredAndTheCounterMovesOn) {
  PhoneChannel phone = sealed_login(kClient);
  for (std::string_view text : {std::string_view(R"({"t":"no-such-SECRET"})"),
                                std::string_view(R"({"t":"auth","credential":["SECRET"]})"),
                                std::string_view(R"({"t":"list_dir","path":"/"} trailing-SECRET)")}) {
    core::log::LogCapture log("debug");
    send_json(kClient, phone.seal_text(text));
    EXPECT_EQ(sent(), std::vector<Json>{});
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_NE(lines[0].find("DEBUG quillvane::relay: unsupported sealed client message; ignoring"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("error="), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("client_id="), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("SECRET"), std::string::npos) << "input reached the log: " << lines[0];
  }
  EXPECT_TRUE(has_channel(kClient));
  // The next frame carries the next counter.
  send_json(kClient, phone.seal(list_dir()));
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(phone.open(out[0].at("payload")).value("t", ""), "dir_listing");
}

TEST_F(Gate, UnreadableMessageGetsOnlyItsDebugLine) {
  authorize_plain(kClient);
  for (Json payload : {Json{{"t", "no-such-SECRET"}}, Json{{"t", "auth"}, {"credential", 5}},
                       Json{{"credential", "SECRET"}}, Json("SECRET")}) {
    core::log::LogCapture log("debug");
    send_json(kClient, payload);
    EXPECT_EQ(sent(), std::vector<Json>{});
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << payload;
    EXPECT_NE(lines[0].find("DEBUG quillvane::relay: unsupported client message; ignoring"), std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].find("SECRET"), std::string::npos) << "input reached the log: " << lines[0];
  }
  EXPECT_EQ(auth_flag(kClient), std::optional<bool>(false));
}

TEST_F(Gate, AuthorizedPlaintextClientMayOpenAChannelAndKeepsItsAuthorization) {
  authorize_plain(kClient);
  PhoneChannel phone = handshake(kClient);
  EXPECT_EQ(device_of(kClient), paired.plain.device_id);
  send_json(kClient, phone.seal(list_dir()));
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(phone.open(out[0].at("payload")).value("t", ""), "dir_listing");
}

TEST_F(Gate, WithoutAGateOrdinaryMessagesAreServedAndAdmissionMessagesDropped) {
  core::log::LogCapture log("debug");
  for (Json m : {Json{{"t", "auth"}, {"credential", paired.plain.credential}},
                 Json{{"t", "e2ee_hs1"}, {"device_id", paired.enrolled.device_id}, {"eph_pub", "AAAA"}},
                 Json{{"t", "enc"}, {"n", 1}, {"c", "AAAA"}}, rest_request()}) {
    send_json(kClient, m, /*gated=*/false);
  }
  EXPECT_EQ(sent(), std::vector<Json>{});
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
  EXPECT_EQ(auth_flag(kClient), std::nullopt);
  EXPECT_FALSE(has_channel(kClient));
  // Its credential admitted it at the upgrade, as the local server records it.
  pairing::authorize_unguarded_client(*state.pairing, kClient);
  send_json(kClient, list_dir(), /*gated=*/false);
  EXPECT_EQ(sent().at(0).at("payload").value("t", ""), "dir_listing");
}

TEST_F(Gate, HandshakeNeedsNoAuthorization) {
  handshake(kClient);
  EXPECT_TRUE(has_channel(kClient));
}

TEST_F(Gate, EndOfConnectionForgetsTheClient) {
  PhoneChannel phone = sealed_login(kClient);
  authorize_plain(kBystander);
  rt.block_on(end_client_connection(context(), kClient));
  EXPECT_EQ(auth_flag(kClient), std::nullopt);
  EXPECT_EQ(device_of(kClient), std::nullopt);
  EXPECT_FALSE(has_channel(kClient));
  EXPECT_EQ(device_of(kBystander), paired.plain.device_id);
  EXPECT_EQ(sent(), std::vector<Json>{});
}

}  // namespace
}  // namespace qv::client::testing

namespace qv::client::testing {
namespace {

TEST_F(Gate, PermissionResponseDeliversTheAnswerAsReceived) {
  authorize_plain("c");
  auto [tx, rx] = async::make_oneshot<bridge::PermissionAnswer>();
  state.sessions->pending_permissions->insert(
      "perm-x", bridge::PendingPermission{Json{{"request_id", "perm-x"}, {"session_id", "s"}}, {}, std::move(tx)});
  send_json("c", Json{{"t", "permission_response"}, {"request_id", "perm-x"}, {"option_id", "allow"}});
  auto answer = rx.try_recv();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->option_id, std::optional<std::string>("allow"));
  EXPECT_EQ(answer->allow, std::nullopt) << "an absent allow stays absent";

  // A second answer finds no request: one DEBUG line, nothing sent.
  core::log::LogCapture log("debug");
  send_json("c", Json{{"t", "permission_response"}, {"request_id", "perm-x"}, {"allow", true}});
  EXPECT_EQ(sent(), std::vector<Json>{});
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("DEBUG quillvane::session: permission_response for unknown request; ignoring"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("request_id=perm-x"), std::string::npos) << lines[0];
}

TEST_F(Gate, SessionMessagesForUnknownSessionsAnswerAsTheManagerDecides) {
  authorize_plain("c");
  const std::vector<std::pair<Json, std::vector<Json>>> cases = {
      {Json{{"t", "set_mode"}, {"session_id", "nope"}, {"mode_id", "code"}},
       {Json{{"t", "error"}, {"session_id", "nope"}, {"message", "unknown session"}}}},
      {Json{{"t", "set_config_option"}, {"session_id", "nope"}, {"config_id", "model"}, {"value", "big"}},
       {Json{{"t", "error"}, {"session_id", "nope"}, {"message", "unknown session"}}}},
      {Json{{"t", "prompt"}, {"session_id", "nope"}, {"text", "hi"}},
       {Json{{"t", "error"}, {"session_id", "nope"}, {"message", "Session not found or no longer running"}}}},
      {Json{{"t", "attach_session"}, {"session_id", "nope"}},
       {Json{{"t", "error"}, {"session_id", "nope"}, {"message", "Session not found or no longer running"}}}},
      {Json{{"t", "load_session_history"}, {"session_id", "nope"}, {"before", -1}},
       {Json{{"t", "error"}, {"session_id", "nope"}, {"message", "Session not found or no longer running"}}}},
      {Json{{"t", "load_session_turn"}, {"session_id", "nope"}, {"event_index", -1}},
       {Json{{"t", "error"}, {"session_id", "nope"}, {"message", "Session not found or no longer running"}}}},
      {Json{{"t", "load_turn_detail"}, {"session_id", "nope"}, {"request_id", "r"}, {"turn_start_index", -1}},
       {Json{{"t", "turn_detail_error"}, {"session_id", "nope"}, {"request_id", "r"}, {"code", "unauthorized"},
             {"message", "Session not found or no longer running"}}}},
      {Json{{"t", "interrupt"}, {"session_id", "nope"}}, {}},
      {Json{{"t", "reject_changes"}, {"session_id", "nope"}}, {}},
      {Json{{"t", "cancel"}, {"session_id", "nope"}}, {}},
      {Json{{"t", "delete_session"}, {"session_id", "nope"}}, {}},
  };
  for (const auto& [message, replies] : cases) {
    send_json("c", message);
    std::vector<Json> payloads;
    for (const Json& envelope : sent()) payloads.push_back(envelope["payload"]);
    EXPECT_EQ(payloads, replies) << message;
  }
}

}  // namespace
}  // namespace qv::client::testing
