// The control channel of a real `quillvane run` in relay mode against the
// stand-in relay: the metadata file, status and shutdown over raw
// connections, and `quillvane pair` pairing a phone through the relay.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "async/runtime.h"
#include "control/local_ipc_metadata.h"
#include "control/messages.h"
#include "core/base64.h"
#include "core/link_pages.h"
#include "json/reader.h"
#include "json/writer.h"
#include "pairing/pairing_store.h"
#include "proc/capture.h"
#include "proc/child.h"
#include "qr_decode.h"
#include "raw_client.h"
#include "relay/daemon_process.h"
#include "relay/standin_relay.h"
#include "support/temp_dir.h"
#include "support/text_file.h"
#include "tcp_table.h"
#include "tool_run.h"

namespace qv::control::testing {
namespace {

namespace fs = std::filesystem;
using relay::testing::DaemonProcess;
using relay::testing::StandinRelay;
using Json = json::Json;

bool is_type(const Json& e, std::string_view type) { return e.is_object() && e.value("type", "") == type; }

using test_support::read_text;

// Connections whose local end is `port` (the daemon's side of control
// connections), listeners left out.
std::size_t connections_on(std::uint16_t port) {
  std::size_t count = 0;
  for (const TcpSocketRow& row : tcp_sockets_on(port)) count += row.state != kTcpListen;
  return count;
}

template <class F>
bool eventually(F condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class RelayDaemonControl : public ::testing::Test {
 protected:
  fs::path data_dir() const { return home_.path() / ".quillvane"; }
  fs::path metadata_path() const { return data_dir() / kLocalIpcFileName; }

  std::unique_ptr<DaemonProcess> start_daemon(bool wait_for_endpoint = true) {
    auto daemon = std::make_unique<DaemonProcess>(
        std::vector<std::string>{"--relay-url", "ws://127.0.0.1:" + std::to_string(relay.port()) + "/ws/daemon",
                                 "--daemon-id", "qv-control-e2e"},
        home_.path(), std::map<std::string, std::string>{{"QUILLVANE_LOG", "trace"}});
    if (wait_for_endpoint) {
      EXPECT_TRUE(daemon->wait_for_line("pairing control endpoint listening")) << daemon->log();
    }
    EXPECT_TRUE(relay.wait_open_daemons(1)) << daemon->log();
    return daemon;
  }

  proc::Command tool(std::vector<std::string> args) const { return tool_command(home_.path(), std::move(args)); }

  // The tool runs on its own thread while the test plays the phone.
  std::future<proc::CaptureResult> run_tool(std::vector<std::string> args) {
    return std::async(std::launch::async, [cmd = tool(std::move(args))]() mutable {
      auto r = proc::run_capture(std::move(cmd), {}, std::chrono::minutes(2));
      return r ? std::move(*r) : proc::CaptureResult{};
    });
  }

  std::vector<Json> relay_answers(std::string_view type, std::string_view pairing_id) const {
    std::vector<Json> out;
    for (const Json& e : relay.envelopes()) {
      if (is_type(e, type) && e["payload"].value("pairing_id", "") == pairing_id) out.push_back(e);
    }
    return out;
  }

  std::size_t devices() const {
    auto store = pairing::open_pairing_store_at(data_dir() / "pairings.json");
    return store ? store->devices.size() : 0;
  }

  void shutdown(DaemonProcess& daemon) {
    Metadata published = *read_local_ipc_metadata(metadata_path());
    RawClient client(published.port);
    ASSERT_TRUE(client.send(write_auth_line(published.token) + "\n{\"cmd\":\"shutdown\"}\n"));
    EXPECT_EQ(client.read_line(), "{\"event\":\"shutdown_ack\"}\n");
    auto status = daemon.wait_exit();
    ASSERT_TRUE(status) << daemon.log();
    EXPECT_EQ(status->code, 0) << daemon.log();
    EXPECT_FALSE(fs::exists(metadata_path()));
  }

  StandinRelay relay;
  test_support::TempDir home_;
};

TEST_F(RelayDaemonControl, StatusAndShutdownOverTheChannel) {
  auto daemon = start_daemon();
  const std::string text = read_text(metadata_path());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m,
                               std::regex("\\{\n  \"host\": \"127\\.0\\.0\\.1\",\n  \"port\": ([0-9]+),\n  \"token\": "
                                          "\"([A-Za-z0-9_-]{43})\",\n  \"pid\": ([0-9]+),\n  \"created_at\": \"[^\"]+\"\n\\}\n")))
      << text;
  EXPECT_EQ(std::stoi(m[3]), daemon->pid());
  struct stat st {};
  ASSERT_EQ(::stat(metadata_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const Metadata published = *read_local_ipc_metadata(metadata_path());

  // Auth and status in one write. The relay sees the connection open before
  // the daemon has finished its side of it: asked until the daemon says so.
  std::optional<Json> event;
  ASSERT_TRUE(eventually([&] {
    RawClient status(published.port);
    if (!status.send(write_auth_line(published.token) + "\n{\"cmd\":\"status\"}\n")) return false;
    auto line = status.read_line();
    if (!line) return false;
    auto parsed = json::parse(*line);
    if (!parsed) return false;
    event = std::move(*parsed);
    EXPECT_TRUE(status.closed_within());
    return (*event)["relay_connected"] == true;
  })) << (event ? json::dump(*event) : "no status");
  EXPECT_EQ((*event)["event"], "status");
  EXPECT_EQ((*event)["mode"], "relay");
  EXPECT_EQ((*event)["relay_host"], "127.0.0.1");
  EXPECT_EQ((*event)["pid"], daemon->pid());

  // Refused lines, then the daemon serves on.
  for (const std::string& bad : {"{\"t\":\"auth\",\"token\":\"" + std::string(43, 'A') + "\"}\n",
                                 "{\"t\":\"Auth\",\"token\":\"" + published.token + "\"}\n", std::string("nonsense\n")}) {
    RawClient wrong(published.port);
    ASSERT_TRUE(wrong.send(bad));
    ASSERT_TRUE(wrong.closed_within());
    EXPECT_EQ(wrong.unread(), "{\"event\":\"error\",\"reason\":\"unauthorized\"}\n");
  }
  for (const std::string& silent : {std::string(1025, 'x') + "\n", std::string("\xfe\xff\n")}) {
    RawClient closed(published.port);
    ASSERT_TRUE(closed.send(silent));
    ASSERT_TRUE(closed.closed_within());
    EXPECT_EQ(closed.unread(), "");
  }
  shutdown(*daemon);
  EXPECT_EQ(daemon->count_lines("shutdown requested via control channel (quillvane stop)"), 1u);
  EXPECT_EQ(daemon->log().find(published.token), std::string::npos);
}

TEST_F(RelayDaemonControl, PairAPhoneThroughTheRelay) {
  auto daemon = start_daemon();
  auto pair = run_tool({"pair", "--json"});
  auto opened = relay.wait_pairing();
  ASSERT_TRUE(opened) << daemon->log();
  auto begin = relay.wait_envelope([](const Json& e) { return is_type(e, "pair_begin"); });
  ASSERT_TRUE(begin);
  EXPECT_EQ((*begin)["payload"]["ttl_s"], 120);

  // The phone claims once the tool shows the code.
  relay.claim_pairing(opened->pairing_id, "Pixel 9");
  const proc::CaptureResult result = pair.get();
  EXPECT_EQ(result.status.code, 0) << result.err << daemon->log();
  const auto newline = result.out.find('\n');
  auto pending = json::parse(result.out.substr(0, newline));
  ASSERT_TRUE(pending) << result.out;
  std::vector<std::string> keys;
  for (const auto& [key, value] : pending->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"link", "code", "mode", "relayUrl", "expiresAt"}));
  EXPECT_EQ((*pending)["code"], opened->code);
  EXPECT_EQ((*pending)["mode"], "relay");
  EXPECT_EQ((*pending)["relayUrl"], "http://127.0.0.1:" + std::to_string(relay.port()));
  EXPECT_EQ((*pending)["expiresAt"], opened->expires_at);
  const std::string link = (*pending)["link"];
  const std::string prefix = std::string(core::kPairingPageUrl) + "?p=";
  ASSERT_TRUE(link.starts_with(prefix)) << link;
  EXPECT_EQ(core::to_string(*core::base64url_decode(link.substr(prefix.size()))),
            "{\"v\":1,\"mode\":\"relay\",\"code\":\"" + opened->code + "\",\"relayUrl\":\"http://127.0.0.1:" +
                std::to_string(relay.port()) + "\"}");
  EXPECT_EQ(result.out.substr(newline + 1), "{\"event\":\"accepted\"}\n");

  auto accept = relay.wait_envelope([](const Json& e) { return is_type(e, "pair_accept"); });
  ASSERT_TRUE(accept);
  auto store = pairing::open_pairing_store_at(data_dir() / "pairings.json");
  ASSERT_TRUE(store);
  ASSERT_EQ(store->devices.size(), 1u);
  EXPECT_EQ(store->devices[0].device_name, "Pixel 9");
  EXPECT_EQ(store->devices[0].device_id, (*accept)["payload"]["device_id"]);
  const std::string credential = (*accept)["payload"]["device_credential"];

  // A second claim of that id, and a claim of an id never issued: refused.
  relay.claim_pairing(opened->pairing_id, "Pixel 9 again");
  relay.claim_pairing("pairing-never-issued", "intruder");
  ASSERT_TRUE(relay.wait_envelope([](const Json& e) {
    return is_type(e, "pair_reject") && e["payload"]["pairing_id"] == "pairing-never-issued";
  }));
  EXPECT_EQ(relay_answers("pair_reject", opened->pairing_id).size(), 1u);
  EXPECT_EQ(relay_answers("pair_accept", opened->pairing_id).size(), 1u);
  EXPECT_EQ(devices(), 1u);

  // No credential, salt or digest reaches the log, at any level.
  for (const std::string& secret : {credential, store->devices[0].credential_salt, store->devices[0].credential_hash}) {
    EXPECT_EQ(daemon->log().find(secret), std::string::npos);
  }
  shutdown(*daemon);
}

TEST_F(RelayDaemonControl, AClaimAfterTheToolWasKilledAddsNoDevice) {
  auto daemon = start_daemon();
  async::Runtime runtime;
  proc::Command cmd = tool({"pair"});
  cmd.in = proc::Stdio::null;
  cmd.out = proc::Stdio::null;
  cmd.err = proc::Stdio::null;
  auto child = proc::Child::spawn(runtime.executor(), cmd);
  ASSERT_TRUE(child);
  auto opened = relay.wait_pairing();
  ASSERT_TRUE(opened) << daemon->log();
  child->kill_group(SIGKILL);
  runtime.block_on(child->wait());
  // The daemon has noticed once it closed its side of the connection.
  const std::uint16_t port = read_local_ipc_metadata(metadata_path())->port;
  ASSERT_TRUE(eventually([&] { return connections_on(port) == 0; })) << daemon->log();

  relay.claim_pairing(opened->pairing_id, "late phone");
  ASSERT_TRUE(relay.wait_envelope([&](const Json& e) {
    return (is_type(e, "pair_reject") || is_type(e, "pair_accept")) && e["payload"]["pairing_id"] == opened->pairing_id;
  }));
  EXPECT_EQ(relay_answers("pair_accept", opened->pairing_id).size(), 0u);
  EXPECT_EQ(relay_answers("pair_reject", opened->pairing_id).size(), 1u);
  EXPECT_EQ(devices(), 0u);

  // A console signal is an orderly stop too: the endpoint goes with its file.
  daemon->signal(SIGTERM);
  auto status = daemon->wait_exit();
  ASSERT_TRUE(status) << daemon->log();
  EXPECT_EQ(status->code, 0) << daemon->log();
  EXPECT_FALSE(fs::exists(metadata_path()));
}

TEST_F(RelayDaemonControl, TheCardAndTheRelaysExpiry) {
  auto daemon = start_daemon();
  auto pair = run_tool({"pair"});
  auto opened = relay.wait_pairing();
  ASSERT_TRUE(opened);
  relay.expire_pairing(opened->pairing_id, "ttl");
  const proc::CaptureResult result = pair.get();
  EXPECT_EQ(result.status.code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
  ASSERT_TRUE(result.out.starts_with("\n  QuillVane pairing · Relay\n\n  Scan this QR with QuillVane:\n\n")) << result.out;
  const std::string code = opened->code.substr(0, 3) + " " + opened->code.substr(3);
  EXPECT_NE(result.out.find("\n  Manual pairing:\n    Code: " + code + "\n    Relay: http://127.0.0.1:" +
                            std::to_string(relay.port()) + "\n    Link: https://"),
            std::string::npos)
      << result.out;
  EXPECT_TRUE(result.out.ends_with("  Waiting for your phone…\n  ✗ Pairing code expired. Run `quillvane pair` again.\n\n"))
      << result.out;

  const std::string header = "Scan this QR with QuillVane:\n\n";
  const auto qr_begin = result.out.find(header) + header.size();
  const std::string art = result.out.substr(qr_begin, result.out.find("\n\n  Manual pairing:") - qr_begin);
  const auto link_at = result.out.find("    Link: ") + 10;
  const std::string link = result.out.substr(link_at, result.out.find('\n', link_at) - link_at);
  test_support::TempDir dir;
  EXPECT_EQ(decode_qr_text(art, dir.path()), link);

  auto local = proc::run_capture(tool({"pair", "--local"}), {}, std::chrono::minutes(1));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status.code, 1);
  EXPECT_EQ(local->out, "");
  EXPECT_EQ(local->err, "pairing failed: this daemon runs in relay mode — run `quillvane pair` without --local\n");
  shutdown(*daemon);

  auto none = proc::run_capture(tool({"pair"}), {}, std::chrono::minutes(1));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status.code, 1);
  EXPECT_EQ(none->err, "Couldn't reach the QuillVane daemon — it isn't running, or its local IPC metadata at " +
                           metadata_path().string() +
                           " is stale.\nStart the daemon first, then run `quillvane pair` again.\n");
}

TEST_F(RelayDaemonControl, AStaleFileIsReplacedAndALiveOneIsLeft) {
  // A killed daemon's file: its port no longer answers.
  {
    auto killed = start_daemon();
    killed->signal(SIGKILL);
    killed->wait_exit();
  }
  ASSERT_TRUE(fs::exists(metadata_path()));
  const Metadata stale = *read_local_ipc_metadata(metadata_path());
  ASSERT_TRUE(relay.wait_open_daemons(0));
  auto daemon = start_daemon();
  const Metadata fresh = *read_local_ipc_metadata(metadata_path());
  EXPECT_EQ(fresh.pid, static_cast<std::uint32_t>(daemon->pid()));
  EXPECT_NE(fresh.token, stale.token);

  // While it runs, a second daemon on the same data directory is refused
  // before it connects or writes anything: the file is left alone.
  const std::string before = read_text(metadata_path());
  DaemonProcess second({"--relay-url", "ws://127.0.0.1:" + std::to_string(relay.port()) + "/ws/daemon", "--daemon-id",
                        "qv-control-e2e-2"},
                       home_.path(), {{"QUILLVANE_LOG", "info"}});
  auto refused = second.wait_exit();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, 1);
  EXPECT_TRUE(second.wait_for_line("error: another QuillVane daemon is already running with this data directory (pid " +
                                   std::to_string(daemon->pid()) + ")"))
      << second.log();
  EXPECT_EQ(read_text(metadata_path()), before);
  EXPECT_TRUE(relay.wait_open_daemons(1));
  shutdown(*daemon);
}

}  // namespace
}  // namespace qv::control::testing
