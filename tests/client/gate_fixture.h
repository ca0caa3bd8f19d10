// A daemon run as a relay run assembles it, over a data directory with paired
// phones, whose client handler a test calls directly and whose sink it reads
// back. The enrolled phone's side of the handshake and of sealed frames is
// computed from the protocol, as the phone does it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/channel.h"
#include "async/runtime.h"
#include "client/client_handler.h"
#include "client/paired_home.h"
#include "core/base64.h"
#include "core/log_capture.h"
#include "daemon/daemon_state.h"
#include "e2ee/e2ee_fixture.h"
#include "json/json.h"
#include "json/reader.h"
#include "json/writer.h"
#include "pairing/pairing_context.h"
#include "protocol/client_message.h"
#include "records/binary_history.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::client::testing {

using json::Json;
namespace msg = protocol::to_daemon;

// The enrolled phone's side of one channel: its keys and its counters.
struct PhoneChannel {
  e2ee::testing::DeviceKeys keys;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;

  // {"t":"enc","n","c"} carrying `inner`, with the next counter.
  Json seal(const Json& inner) { return seal_text(json::dump(inner)); }
  Json seal_text(std::string_view text) {
    const std::uint64_t n = ++sent;
    return Json{{"t", "enc"}, {"n", n}, {"c", e2ee::testing::device_seal(keys, n, text)}};
  }
  // The daemon's sealed payload opened; the counter must be the next one.
  Json open(const Json& enc) {
    EXPECT_EQ(enc.value("t", ""), "enc") << enc;
    EXPECT_EQ(enc.value("n", std::uint64_t{0}), received + 1) << enc;
    received = enc.value("n", std::uint64_t{0});
    auto text = e2ee::testing::device_open(keys, enc);
    EXPECT_TRUE(text.has_value()) << enc;
    return text ? json::parse(*text).value() : Json();
  }
};

class GateFixture : public ::testing::Test {
 protected:
  GateFixture() {
    auto [tx, receiver] = async::make_channel<outbound::WsMessage>();
    rx = std::move(receiver);
    outbound::replug_relay_outbound(*state.outbound, std::move(tx));
  }

  daemon::DaemonState assemble() {
    auto made = daemon::new_relay_daemon_state(
        {.daemon_id = "qv-test", .config_dir = config_dir, .executor = rt.executor()});
    if (!made) throw std::runtime_error(made.error().message());
    return std::move(*made);
  }

  // The connection of the test's clients: one with a gate, one without.
  const ClientHandlerContext& context(bool gated = true) const { return gated ? gated_ : ungated_; }
  // The next frame's stamp, as the relay link stamps each frame it reads.
  std::uint64_t arrivals() const { return state.arrivals->next(); }

  void send(const std::string& client, protocol::ClientToDaemon m, bool gated = true) {
    rt.block_on(handle_client_message(context(gated), {client, arrivals()}, std::move(m)));
  }
  // The message in its JSON form, read as the relay link reads it.
  void send_json(const std::string& client, Json m, bool gated = true) {
    rt.block_on(handle_client_payload(context(gated), {client, arrivals()}, std::move(m)));
  }

  // Every envelope queued since the last call, parsed, in order; a binary
  // history frame as {"binary": its metadata}. Management requests answer
  // on tasks of their own: their replies are in once none runs.
  std::vector<Json> sent() {
    for (const ClientHandlerContext* c : {&gated_, &ungated_}) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (c->management->running() != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(c->management->running(), 0u) << "a management request is still running";
    }
    std::vector<Json> out;
    while (auto m = rx.try_recv()) {
      if (m->kind == outbound::WsKind::Binary) {
        auto frame = records::decode_binary_history_frame(core::as_bytes(m->data));
        out.push_back(Json{{"binary", frame ? frame->metadata : Json()}});
      } else {
        out.push_back(json::parse(m->data).value());
      }
    }
    return out;
  }

  // The client's entry in the auth-flag table: none, or refused.
  std::optional<bool> auth_flag(const std::string& client) const {
    auto flags = state.pairing->client_auth_flags.lock();
    auto it = flags->find(client);
    if (it == flags->end()) return std::nullopt;
    return it->second;
  }
  bool has_channel(const std::string& client) const {
    return pairing::has_e2ee_channel(*state.pairing->e2ee_channels, client);
  }
  std::optional<std::string> device_of(const std::string& client) const {
    return pairing::authorized_device_id(*state.pairing, client);
  }

  // A plaintext client authorized with the plain phone's credential.
  void authorize_plain(const std::string& client) {
    send(client, msg::Auth{paired.plain.credential});
    sent();
  }

  // The enrolled phone's handshake on `client`: e2ee_hs1, e2ee_hs2, keys.
  PhoneChannel handshake(const std::string& client) {
    core::X25519KeyPair ephemeral = core::x25519_generate().value();
    send(client, msg::E2eeHs1{paired.enrolled.device_id, core::base64url_encode(ephemeral.public_key)});
    auto out = sent();
    EXPECT_EQ(out.size(), 1u);
    const Json& hs2 = out.at(0).at("payload");
    EXPECT_EQ(hs2.value("t", ""), "e2ee_hs2") << hs2;
    return PhoneChannel{e2ee::testing::device_keys(paired.enrolled_static, ephemeral, paired.identity_public,
                                                   e2ee::testing::key32(hs2.at("eph_pub").get<std::string>()),
                                                   paired.enrolled.device_id)};
  }

  // A channel on `client` authorized by a sealed auth.
  PhoneChannel sealed_login(const std::string& client) {
    PhoneChannel phone = handshake(client);
    send_json(client, phone.seal(Json{{"t", "auth"}, {"credential", paired.enrolled.credential}}));
    auto out = sent();
    EXPECT_EQ(out.size(), 2u);
    if (!out.empty()) phone.open(out[0].at("payload"));
    return phone;
  }

  test_support::TempDir home;
  test_support::ScopedEnv home_env{"HOME", home.path().string()};
  test_support::ScopedEnv no_profile{"USERPROFILE", nullptr};
  test_support::ScopedEnv no_sessions_dir{"QUILLVANE_DM_SESSIONS_DIR", nullptr};
  std::filesystem::path config_dir = home.path() / ".quillvane";
  PairedHome paired = write_paired_home(config_dir);
  async::Runtime rt;
  daemon::DaemonState state = assemble();
  async::Receiver<outbound::WsMessage> rx;

 private:
  ClientHandlerContext gated_ = daemon::client_handler_context(state, true);
  ClientHandlerContext ungated_ = daemon::client_handler_context(state, false);
};

}  // namespace qv::client::testing
