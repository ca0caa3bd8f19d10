// The daemon's side of the control channel in local mode, driven over real
// loopback connections: "status" without a relay, pairing by a six-digit
// code for every other request, the wait that ends in "ttl", a code that
// cannot be drawn, and the end-to-end-encryption commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "control/local_control.h"
#include "core/log_capture.h"
#include "core/time.h"
#include "relay_control_fixture.h"

namespace qv::control::testing {
namespace {

using Lines = std::vector<std::string>;

constexpr char kLanAddr[] = "ws://127.0.0.1:7780";

struct LocalSettings {
  std::chrono::steady_clock::duration pairing_wait = kLocalPairingWait;
  std::chrono::steady_clock::duration ceremony_wait = std::chrono::seconds(120);
  pairing::PairingRandom random = pairing::os_pairing_random();
  bool with_e2ee = true;
};

class LocalControlTest : public ::testing::Test {
 protected:
  fs::path config_dir() const { return home_.path() / ".quillvane"; }
  fs::path metadata_path() const { return config_dir() / kLocalIpcFileName; }

  void start(LocalSettings settings = {}) {
    auto made = pairing::new_pairing_context("qv-test-daemon", config_dir());
    ASSERT_TRUE(made) << made.error().message();
    pairing = *made;
    codes = pairing::new_local_pairing_codes(0, 0, pairing::monotonic_pairing_clock(), std::move(settings.random));
    if (settings.with_e2ee) e2ee = std::make_shared<e2ee::E2eeContext>(config_dir() / "e2ee_identity.json", pairing);
    runtime_.emplace();
    runtime_->spawn(run_local_control_endpoint(LocalControlContext{
        .metadata_path = metadata_path(),
        .lan_addr = kLanAddr,
        .codes = codes,
        .status = local_status_source(pairing),
        .request_stop = [stops = stops_] { ++*stops; },
        .e2ee = e2ee,
        .auth_limit = std::chrono::seconds(1),
        .pairing_wait = settings.pairing_wait,
        .e2ee_ceremony_wait = settings.ceremony_wait,
    }));
    ASSERT_TRUE(eventually([&] {
      auto published = read_local_ipc_metadata(metadata_path());
      return published && published->pid == static_cast<std::uint32_t>(::getpid());
    }));
    token_ = read_local_ipc_metadata(metadata_path())->token;
    port_ = read_local_ipc_metadata(metadata_path())->port;
  }

  void TearDown() override { runtime_.reset(); }

  // A connection that has sent its authentication line and `request`.
  RawClient open(std::string_view request) {
    RawClient client(port_);
    EXPECT_TRUE(client.send(write_auth_line(token_) + "\n" + std::string(request) + "\n"));
    return client;
  }

  // Every line until the daemon closes.
  Lines ask(std::string_view request) {
    RawClient client = open(request);
    Lines lines;
    while (auto line = client.read_line()) lines.push_back(*line);
    return lines;
  }

  std::string add_device(std::string name, bool revoked = false) {
    auto store = pairing->store.lock();
    auto minted = pairing::mint_device_credential(*store, pairing::ProfileType::Local, std::move(name), std::nullopt);
    EXPECT_TRUE(minted);
    store->devices.back().revoked = revoked;
    return minted ? minted->device.device_id : std::string();
  }

  int stops() const { return *stops_; }

  pairing::SharedPairingContext pairing;
  pairing::SharedLocalPairingCodes codes;
  e2ee::SharedE2eeContext e2ee;

 private:
  test_support::TempDir home_;
  std::string token_;
  std::uint16_t port_ = 0;
  std::shared_ptr<std::atomic<int>> stops_ = std::make_shared<std::atomic<int>>(0);
  std::optional<async::Runtime> runtime_;  // last: its tasks go first
};

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST_F(LocalControlTest, StatusHasNoRelayAndCountsRevokedPhones) {
  start();
  add_device("a");
  add_device("b", /*revoked=*/true);
  const Lines lines = ask(R"({"cmd":"status","local":true})");
  ASSERT_EQ(lines.size(), 1u);
  const Json status = json::parse(lines[0]).value_or(Json());
  EXPECT_EQ(keys_of(status),
            (std::vector<std::string>{"event", "version", "mode", "pid", "uptime_secs", "paired_phones"}));
  EXPECT_EQ(status["event"], "status");
  EXPECT_EQ(status["version"], "0.1.144");
  EXPECT_EQ(status["mode"], "local");
  EXPECT_EQ(status["pid"], ::getpid());
  EXPECT_TRUE(status["uptime_secs"].is_number_unsigned());
  EXPECT_EQ(status["paired_phones"], 2);
}

TEST_F(LocalControlTest, ShutdownIsAcknowledgedThenRequested) {
  start();
  EXPECT_EQ(ask(R"({"cmd":"shutdown"})"), Lines{"{\"event\":\"shutdown_ack\"}\n"});
  EXPECT_EQ(stops(), 1);
}

// Every request that names none of the other commands asks for a code; the
// code stays claimable after the tool has gone.
TEST_F(LocalControlTest, AnythingElseStartsAPairing) {
  start();
  const std::regex six_digits("[0-9]{6}");
  for (const char* request : {R"({"cmd":"pair","local":true})", R"({"cmd":"pair"})", R"({"cmd":"pair","local":false})",
                              R"({"cmd":"Status"})", R"({"cmd":"bad_request"})", R"({"local":true})", "status", "",
                              "[\"pair\",false,1]"}) {
    SCOPED_TRACE(request);
    const auto before = std::chrono::system_clock::now();
    RawClient tool = open(request);
    auto line = tool.read_line();
    ASSERT_TRUE(line);
    const Json pending = json::parse(*line).value_or(Json());
    EXPECT_EQ(keys_of(pending), (std::vector<std::string>{"event", "code", "expires_at", "lan_addr"}));
    EXPECT_EQ(pending["event"], "pending");
    const std::string code = pending.value("code", "");
    EXPECT_TRUE(std::regex_match(code, six_digits)) << code;
    EXPECT_EQ(pending["lan_addr"], kLanAddr);
    const std::string expires_at = pending.value("expires_at", "");
    EXPECT_TRUE(expires_at.ends_with("Z")) << expires_at;
    const auto expires = core::parse_rfc3339(expires_at);
    ASSERT_TRUE(expires) << expires_at;
    EXPECT_GE(*expires, before + std::chrono::seconds(119));
    EXPECT_LE(*expires, std::chrono::system_clock::now() + std::chrono::seconds(121));

    // Any line from the tool ends the conversation without a word.
    ASSERT_TRUE(tool.send("bye\n"));
    ASSERT_TRUE(tool.closed_within());
    EXPECT_EQ(tool.unread(), "");
    EXPECT_EQ(pairing::claim_local_pairing_code(*codes, code).kind, pairing::LocalClaimOutcome::Kind::Accepted);
  }
}

TEST_F(LocalControlTest, ASilentToolReadsExpiredAfterTheWait) {
  // The wait after "pending" is 122 s in a daemon: the code's own 120 s and a margin.
  EXPECT_EQ(kLocalPairingWait, std::chrono::seconds(122));
  EXPECT_EQ(LocalControlContext{}.pairing_wait, kLocalPairingWait);
  start({.pairing_wait = std::chrono::milliseconds(50)});
  RawClient tool = open(R"({"cmd":"pair","local":true})");
  auto pending = tool.read_line();
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->starts_with("{\"event\":\"pending\",")) << *pending;
  EXPECT_EQ(tool.read_line(), "{\"event\":\"expired\",\"reason\":\"ttl\"}\n");
  EXPECT_TRUE(tool.closed_within());
  EXPECT_EQ(tool.unread(), "");
}

TEST_F(LocalControlTest, NoCodeToHandOutIsCodeAlloc) {
  struct Case {
    const char* name;
    pairing::PairingRandom random;
    int codes_first;  // codes handed out before the one that fails
    const char* error;
  };
  const Case cases[] = {
      {"no random source", [](std::span<std::uint8_t>) { return false; }, 0, "secure RNG failure"},
      // The same draw every time: after the first code there is no other.
      {"every draw the same",
       [](std::span<std::uint8_t> out) {
         std::fill(out.begin(), out.end(), std::uint8_t{0});
         return true;
       },
       1, "could not allocate a unique code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({.random = c.random});
    for (int i = 0; i < c.codes_first; ++i) {
      RawClient tool = open(R"({"cmd":"pair"})");
      auto line = tool.read_line();
      ASSERT_TRUE(line);
      EXPECT_TRUE(line->starts_with("{\"event\":\"pending\",\"code\":\"000000\"")) << *line;
      // Ended before the runtime goes: a conversation still waiting for its
      // code's claim then holds its own wait, and the two are never freed.
      ASSERT_TRUE(tool.send("bye\n"));
      ASSERT_TRUE(tool.closed_within());
    }
    core::log::LogCapture log("debug");
    EXPECT_EQ(ask(R"({"cmd":"pair","local":true})"), Lines{"{\"event\":\"error\",\"reason\":\"code_alloc\"}\n"});
    EXPECT_TRUE(log.contains("local begin failed"));
    EXPECT_TRUE(log.contains(c.error));
    TearDown();
  }
}

TEST_F(LocalControlTest, TheE2eeCommands) {
  start({.ceremony_wait = std::chrono::milliseconds(50)});
  const std::string phone = add_device("Pixel 9");
  add_device("Old phone", /*revoked=*/true);
  EXPECT_EQ(ask(R"({"cmd":"e2ee_status","local":true})"),
            Lines{"{\"event\":\"e2ee_status\",\"identity_fingerprint\":null,\"devices\":[{\"device_id\":\"" + phone +
                  "\",\"device_name\":\"Pixel 9\",\"e2ee\":false}]}\n"});

  // The first ceremony makes the identity; nobody enrolls in its window.
  const Lines ceremony = ask(R"({"cmd":"e2ee","local":true})");
  ASSERT_EQ(ceremony.size(), 2u);
  const Json ready = json::parse(ceremony[0]).value_or(Json());
  EXPECT_EQ(keys_of(ready), (std::vector<std::string>{"event", "payload_b64", "url", "daemon_pub_b64", "expires_at"}));
  EXPECT_EQ(ready["event"], "e2ee_ready");
  EXPECT_EQ(ceremony[1], "{\"event\":\"expired\",\"reason\":\"ttl\"}\n");
  const Json first = json::parse(ask(R"({"cmd":"e2ee_status"})").at(0)).value_or(Json());
  const std::string fingerprint = first.value("identity_fingerprint", "");
  EXPECT_TRUE(std::regex_match(fingerprint, std::regex("[0-9a-f]{16}"))) << first;

  EXPECT_EQ(ask(R"({"cmd":"e2ee_rotate"})"), Lines{"{\"event\":\"e2ee_rotated\"}\n"});
  const Json rotated = json::parse(ask(R"({"cmd":"e2ee_status"})").at(0)).value_or(Json());
  EXPECT_NE(rotated.value("identity_fingerprint", ""), fingerprint);
  EXPECT_EQ(rotated["devices"].size(), 1u);
}

TEST_F(LocalControlTest, WithoutAnIdentityPathTheE2eeCommandsAreUnavailable) {
  start({.with_e2ee = false});
  for (const char* cmd : {"e2ee", "e2ee_status", "e2ee_rotate"}) {
    EXPECT_EQ(ask(R"({"cmd":")" + std::string(cmd) + R"("})"),
              Lines{"{\"event\":\"error\",\"reason\":\"e2ee_unavailable\"}\n"})
        << cmd;
  }
}

}  // namespace
}  // namespace qv::control::testing
