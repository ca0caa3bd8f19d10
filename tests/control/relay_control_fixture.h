// The relay-mode control endpoint running on its own runtime, with the parts
// of a relay daemon it talks to: a pairing context on a temporary data
// directory, the outbound sink (the relay link "up" while a test channel is
// plugged into it), the daemon's mark of a link known to be down, and the
// stop request counted. The relay's side of a
// pairing is played by handing envelopes to the pairing handler, as the
// relay link does.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "async/runtime.h"
#include "control/local_ipc_metadata.h"
#include "control/messages.h"
#include "control/relay_control.h"
#include "json/reader.h"
#include "pairing/relay_pairing.h"
#include "raw_client.h"
#include "support/temp_dir.h"

namespace qv::control::testing {

namespace fs = std::filesystem;
using Json = json::Json;

// Waits short enough for tests; each can be set back.
inline ControlTimings fast_timings() {
  return {.auth_limit = 1s, .relay_link_wait = 3s, .relay_link_poll = 50ms, .first_pairing_event_wait = 10s};
}

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class RelayControlTest : public ::testing::Test {
 protected:
  fs::path config_dir() const { return home_.path() / ".quillvane"; }
  fs::path metadata_path() const { return config_dir() / kLocalIpcFileName; }

  // `with_e2ee`: the run has an end-to-end-encryption context in the data directory.
  void start(ControlTimings timings = fast_timings(), bool with_e2ee = false) {
    auto made = pairing::new_pairing_context("qv-test-daemon", config_dir());
    ASSERT_TRUE(made) << made.error().message();
    pairing = *made;
    if (with_e2ee) e2ee_context = std::make_shared<e2ee::E2eeContext>(config_dir() / "e2ee_identity.json", pairing);
    status = std::make_shared<const ControlStatusSource>(ControlStatusSource{.relay_host = "relay.example",
                                                                             .started_at = std::chrono::steady_clock::now(),
                                                                             .mode = "relay",
                                                                             .relay_outbound = outbound,
                                                                             .pairing = pairing});
    runtime_.emplace();
    runtime_->spawn(run_relay_control_endpoint(RelayControlContext{
        .metadata_path = metadata_path(),
        .relay_origin = "https://relay.example:8443",
        .pairing = pairing,
        .outbound = outbound,
        .status = status,
        .request_stop = [stops = stops_] { ++*stops; },
        .e2ee = e2ee_context,
        .relay_link_down = link_known_down,
        .timings = timings,
    }));
    // This run's file, not one left by an earlier daemon.
    ASSERT_TRUE(eventually([&] {
      auto published = read_local_ipc_metadata(metadata_path());
      return published && published->pid == static_cast<std::uint32_t>(::getpid());
    }));
    metadata = *read_local_ipc_metadata(metadata_path());
  }

  // Ends the run the way the daemon's runtime ends: every task goes.
  void stop_runtime() { runtime_.reset(); }

  // As the daemon's run ends: pairings first, while the runtime still runs.
  void TearDown() override {
    if (pairing) pairing::drop_all_relay_pairing_waiters(*pairing);
    stop_runtime();
  }

  // A connection that has sent its authentication line.
  RawClient authed() {
    RawClient client(metadata.port);
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.send(write_auth_line(metadata.token) + "\n"));
    return client;
  }

  // Answer of a one-request conversation: every line until the daemon closes.
  std::vector<std::string> ask(std::string_view request_line) {
    RawClient client = authed();
    EXPECT_TRUE(client.send(std::string(request_line) + "\n"));
    std::vector<std::string> lines;
    while (auto line = client.read_line()) lines.push_back(*line);
    return lines;
  }

  void link_up() {
    auto [tx, rx] = async::make_channel<outbound::WsMessage>();
    outbound->replug(std::move(tx));
    relay_inbox_ = std::move(rx);
  }
  void link_down() { outbound->unplug(); }

  // The next envelope the daemon sent to the relay.
  std::optional<Json> next_relay_envelope(std::chrono::milliseconds limit = 20s) {
    std::optional<Json> out;
    eventually(
        [&] {
          if (auto m = relay_inbox_.try_recv()) out = *json::parse(m->data);
          return out.has_value();
        },
        limit);
    return out;
  }
  std::size_t relay_envelopes_waiting() const { return relay_inbox_.size(); }

  // The relay's envelope, handled as the relay link hands it over.
  void relay_says(const Json& envelope) {
    auto parsed = protocol::parse_relay_envelope(envelope.dump());
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(pairing::handle_relay_pairing_envelope(*pairing, *outbound, *parsed));
  }

  // A tool that asked to pair, after the relay announced the pairing "p1"
  // for its request and the tool read the "pending" line.
  RawClient pairing_tool() {
    RawClient tool = authed();
    EXPECT_TRUE(tool.send("{\"cmd\":\"pair\"}\n"));
    const std::string request_id = next_relay_envelope().value_or(Json::object()).value("id", "");
    relay_says({{"id", request_id}, {"type", "pair_pending"}, {"payload", {"p1", "123456", "2030-01-01T00:00:00Z"}}});
    EXPECT_TRUE(tool.read_line());
    return tool;
  }

  std::size_t pairing_waiters() const { return pairing->pending_relay_pairings.lock()->waiters.size(); }
  int stops() const { return *stops_; }

  pairing::SharedPairingContext pairing;
  e2ee::SharedE2eeContext e2ee_context;  // none unless started with one
  std::shared_ptr<outbound::RelayOutbound> outbound = std::make_shared<outbound::RelayOutbound>();
  // What the daemon sets while it waits to reconnect.
  std::shared_ptr<std::atomic<bool>> link_known_down = std::make_shared<std::atomic<bool>>(false);
  SharedControlStatusSource status;
  Metadata metadata;

 private:
  test_support::TempDir home_;
  std::shared_ptr<std::atomic<int>> stops_ = std::make_shared<std::atomic<int>>(0);
  async::Receiver<outbound::WsMessage> relay_inbox_;
  std::optional<async::Runtime> runtime_;  // last: its tasks go first
};

}  // namespace qv::control::testing
