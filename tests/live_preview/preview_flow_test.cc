// Previews from the enabling request to the running tunnel and back down,
// with the stand-in client and the loopback probe.
#include <gtest/gtest.h>

#include "core/log_capture.h"
#include "live_preview/live_preview_info.h"
#include "live_preview/preview_flow.h"
#include "live_preview/start_task.h"
#include "live_preview/stop_previews.h"
#include "live_preview/tunnel_protocol.h"
#include "preferences/live_preview_preference.h"

namespace qv::live_preview {
namespace {

using json::Json;
using testing::eventually;
using testing::process_gone;
using tunnel::testing::ServerScript;

constexpr char kUrl[] = "https://quiet-river-1234.trycloudflare.com";

// The process has ended, reaped or not yet.
bool has_exited(int pid) {
  const std::string status = tunnel::testing::read_text("/proc/" + std::to_string(pid) + "/status");
  return status.empty() || status.find("State:\tZ") != std::string::npos;
}

struct PreviewFlowTest : ::testing::Test, testing::PreviewFlow {
  // Enables port 5173 and waits until it runs; the client's process id.
  int run_preview(std::uint16_t port = 5173) {
    const std::size_t before = messages().size();
    reconcile(true, port);
    EXPECT_TRUE(await_messages(before + 2));
    EXPECT_EQ(statuses().back(), "running");
    return client.pid();
  }

  // Starts a preview of another folder that stays in its probe; its
  // client's process id.
  int hold_start_in_probe() {
    serve({.head_status = 503});
    client.forget_start();
    reconcile(true, 3000, "auto", {{"s9", "c9"}}, "/w/other");
    EXPECT_TRUE(client.wait_started());
    return client.pid();
  }

  // The folder's state as session descriptions show it, its preference
  // being port 5173.
  Json info(const std::string& cwd = "/w/app") {
    preferences::store_live_preview_preference(data.path(), cwd, true, 5173, "auto");
    return rt.block_on(live_preview_info("s1", cwd, *registry));
  }

  // The folder's state once it no longer reads "running".
  Json state_once_ended() {
    Json state;
    EXPECT_TRUE(eventually([&] {
      state = info();
      return state["status"] != "running";
    }));
    return state;
  }

  core::log::LogCapture logs{"debug"};
};

TEST_F(PreviewFlowTest, EnableSaysStartingThenRunningWithTheVerifiedAddressToEveryTarget) {
  reconcile(true, 5173, "auto", {{"s1", "c1"}, {"s2", "c2"}});
  ASSERT_TRUE(await_messages(4));
  const auto& sent = messages();
  ASSERT_EQ(sent.size(), 4u);
  for (std::size_t i : {0u, 1u}) {
    EXPECT_EQ(sent[i]["live_preview"]["status"], "starting");
    EXPECT_FALSE(sent[i]["live_preview"].contains("url"));
  }
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(sent[i]["t"], "live_preview_update");
    EXPECT_EQ(sent[i]["live_preview"]["status"], "running");
    EXPECT_EQ(sent[i]["live_preview"]["url"], kUrl);
    EXPECT_EQ(sent[i]["live_preview"]["port"], 5173);
    EXPECT_EQ(sent[i]["live_preview"]["enabled"], true);
  }
  EXPECT_EQ(sent[2]["session_id"], "s1");
  EXPECT_EQ(sent[3]["session_id"], "s2");
  EXPECT_EQ(client.argv(), (std::vector<std::string>{"tunnel", "--no-autoupdate", "--url", "http://127.0.0.1:5173"}));
  // The probe asked the address the client printed.
  ASSERT_FALSE(server->requests().empty());
  EXPECT_EQ(server->requests()[0].fields[0], "Host: quiet-river-1234.trycloudflare.com");
  EXPECT_TRUE(logs.contains("live preview ready (public URL verified)"));
  EXPECT_TRUE(logs.contains("starting preview tunnel"));
}

TEST_F(PreviewFlowTest, ProtocolsOtherThanAutoAreNamed) {
  reconcile(true, 8080, "http2");
  ASSERT_TRUE(await_messages(2));
  EXPECT_EQ(client.argv(), (std::vector<std::string>{"tunnel", "--no-autoupdate", "--protocol", "http2", "--url",
                                                     "http://127.0.0.1:8080"}));
}

TEST_F(PreviewFlowTest, NeverReachableIsAnErrorAndTheAddressIsNeverSent) {
  serve({.head_status = 503}, std::chrono::milliseconds(200));
  reconcile(true, 5173, "auto", {{"s1", "c1"}, {"s2", "c2"}});
  ASSERT_TRUE(await_messages(4));
  const auto& sent = messages();
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(sent[i]["live_preview"]["status"], "error");
    EXPECT_EQ(sent[i]["live_preview"]["error"], "public preview URL did not become reachable within 60s");
  }
  for (const auto& m : sent) EXPECT_EQ(m.dump().find("trycloudflare"), std::string::npos) << m.dump();
  const int pid = client.pid();
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
  EXPECT_TRUE(logs.contains("live preview public URL not reachable within deadline"));
  EXPECT_EQ(info()["status"], "error");
}

TEST_F(PreviewFlowTest, NoTrustedRootsEndsLikeAnUnreachableAddress) {
  tunnel::testing::write_text(ca_file, "");
  reconcile(true, 5173);
  ASSERT_TRUE(await_messages(2));
  EXPECT_EQ(messages()[1]["live_preview"]["error"], "public preview URL did not become reachable within 60s");
  EXPECT_TRUE(logs.contains("live preview readiness probe init failed"));
  EXPECT_TRUE(server->requests().empty());
  const int pid = client.pid();
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

TEST_F(PreviewFlowTest, StartFailuresAreReportedWithTheirText) {
  client.set_mode("fail");
  reconcile(true, 5173);
  ASSERT_TRUE(await_messages(2));
  EXPECT_EQ(messages()[1]["live_preview"]["status"], "error");
  EXPECT_EQ(messages()[1]["live_preview"]["error"],
            "cloudflared stdout/stderr closed without reporting a URL. stderr: "
            "2024-12-01T10:00:00Z ERR failed to parse flags: unknown option\nIncorrect Usage.\n");
  EXPECT_TRUE(logs.contains("preview tunnel failed to start"));

  // A client that is not the pinned release is fetched again; without curl that fails.
  tunnel::testing::write_text(client.exe, "not the release");
  test_support::ScopedEnv path("PATH", data.path().string());
  reconcile(true, 5173);
  ASSERT_TRUE(await_messages(4));
  EXPECT_EQ(messages()[3]["live_preview"]["error"], "failed to run curl: No such file or directory");
}

TEST_F(PreviewFlowTest, TwoQuickEnablesStartOneClient) {
  reconcile(true, 5173);
  reconcile(true, 5173);
  ASSERT_TRUE(await_messages(3));
  EXPECT_EQ(statuses()[0], "starting");
  EXPECT_EQ(statuses()[1], "starting");
  EXPECT_EQ(statuses()[2], "running");
  // A third request now just reports the running preview.
  reconcile(true, 5173);
  ASSERT_TRUE(await_messages(4));
  EXPECT_EQ(statuses()[3], "running");
  EXPECT_EQ(client.starts().size(), 1u);
}

TEST_F(PreviewFlowTest, DisableEndsTheClient) {
  const int pid = run_preview();
  reconcile(false, 5173);
  ASSERT_TRUE(await_messages(3));
  EXPECT_EQ(messages()[2]["live_preview"]["status"], "stopped");
  EXPECT_EQ(messages()[2]["live_preview"]["enabled"], false);
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
  EXPECT_TRUE(logs.contains("stopping preview tunnel: disabled"));
  EXPECT_TRUE(registry->entries.empty());
}

TEST_F(PreviewFlowTest, APortChangeEndsTheOldClient) {
  const int old_pid = run_preview(5173);
  client.forget_start();
  reconcile(true, 5174);
  EXPECT_TRUE(eventually([&] { return process_gone(old_pid); }));
  EXPECT_TRUE(logs.contains("stopping preview tunnel: port changed"));
  EXPECT_TRUE(logs.contains("old_port=5173"));
  EXPECT_TRUE(logs.contains("new_port=5174"));
  ASSERT_TRUE(await_messages(4));
  EXPECT_EQ(messages()[3]["live_preview"]["port"], 5174);
  EXPECT_EQ(messages()[3]["live_preview"]["status"], "running");
}

TEST_F(PreviewFlowTest, StoppingTheFolderEndsItsClientsAndTellsNobody) {
  const int pid = run_preview();
  rt.block_on(stop_previews_for_cwd(*registry, "/w/app"));
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
  EXPECT_TRUE(logs.contains("stopping preview tunnel: no live sessions for cwd"));
  EXPECT_EQ(messages().size(), 2u);
  EXPECT_TRUE(registry->entries.empty());
}

TEST_F(PreviewFlowTest, TheDaemonStopEndsRunningAndStartingClients) {
  const int running = run_preview(5173);
  const int starting = hold_start_in_probe();
  rt.block_on(stop_all_previews(*registry));
  EXPECT_TRUE(process_gone(running));
  EXPECT_TRUE(eventually([&] { return process_gone(starting); }));
  EXPECT_TRUE(registry->entries.empty());
  EXPECT_TRUE(logs.contains("stopping preview tunnel: daemon stopping"));
  EXPECT_TRUE(eventually([&] { return logs.contains("stopping preview tunnel: start cancelled"); }));
  // The cancelled start sent nothing after its "starting".
  EXPECT_EQ(statuses(), (std::vector<std::string>{"starting", "running", "starting"}));
}

TEST_F(PreviewFlowTest, AbandonedStartsEndTheirClientAtOnce) {
  serve({.head_status = 503});
  reconcile(true, 5173);
  ASSERT_TRUE(client.wait_started());
  const int first = client.pid();
  // Disabled while its probe runs: the client goes now, not after the probe.
  reconcile(false, 5173);
  EXPECT_TRUE(eventually([&] { return process_gone(first); }));

  // Disabled and enabled again: the older start is cancelled; only the newer
  // one settles the claim.
  client.forget_start();
  reconcile(true, 5173);
  ASSERT_TRUE(client.wait_started());
  const int second = client.pid();
  reconcile(false, 5173);
  client.forget_start();
  serve({});
  reconcile(true, 5173);
  ASSERT_TRUE(client.wait_started());
  EXPECT_TRUE(eventually([&] { return process_gone(second); }));
  EXPECT_TRUE(eventually([&] { return statuses().back() == "running"; }));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"starting", "stopped", "starting", "stopped", "starting", "running"}));
  EXPECT_EQ(registry->entries.size(), 1u);
}

TEST_F(PreviewFlowTest, DroppingTheRegistryEndsEveryClient) {
  const int running = run_preview(5173);
  const int starting = hold_start_in_probe();
  // What the session manager's end does: the starts do not keep it alive.
  registry.reset();
  EXPECT_TRUE(eventually([&] { return process_gone(running); }));
  EXPECT_TRUE(eventually([&] { return process_gone(starting); }));
}

TEST_F(PreviewFlowTest, ATunnelThatExitsCleanlyReadsStopped) {
  const int pid = run_preview();
  client.exit_with(0);
  const Json state = state_once_ended();
  EXPECT_EQ(state["status"], "stopped");
  EXPECT_FALSE(state.contains("url"));
  EXPECT_FALSE(state.contains("error"));
  EXPECT_FALSE(logs.contains("preview tunnel crashed"));
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(PreviewFlowTest, ATunnelThatFailsReadsErrorWithItsStandardError) {
  run_preview();
  client.exit_with(1);
  const Json state = state_once_ended();
  EXPECT_EQ(state["status"], "error");
  const std::string error = state["error"];
  EXPECT_TRUE(error.starts_with("cloudflared exited unexpectedly: exit code: 1, stderr: ")) << error;
  EXPECT_NE(error.find("Registered tunnel connection"), std::string::npos);
  EXPECT_EQ(error.find(kUrl), std::string::npos);
  EXPECT_TRUE(logs.contains("preview tunnel crashed"));
  // Recorded once: the next read checks nothing.
  logs.clear();
  EXPECT_EQ(info(), state);
  EXPECT_FALSE(logs.contains("preview tunnel crashed"));
}

TEST_F(PreviewFlowTest, AKilledTunnelReadsErrorWithItsSignal) {
  const int pid = run_preview();
  ::kill(pid, SIGTERM);
  const Json state = state_once_ended();
  EXPECT_TRUE(state["error"].get<std::string>().starts_with("cloudflared exited unexpectedly: signal: 15, stderr: "));
}

TEST_F(PreviewFlowTest, AnEnabledRequestRestartsATunnelThatEnded) {
  const int pid = run_preview();
  client.exit_with(0);
  ASSERT_TRUE(eventually([&] { return has_exited(pid); }));
  std::filesystem::remove(client.exit_file);
  reconcile(true, 5173);
  ASSERT_TRUE(await_messages(4));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"starting", "running", "starting", "running"}));
  EXPECT_EQ(client.starts().size(), 2u);
  EXPECT_TRUE(logs.contains("live preview child exited, runtime refreshed"));
  EXPECT_TRUE(logs.contains("status=\"exit code: 0\""));
}

TEST(PreviewTunnelArgs, AutoLetsTheClientChoose) {
  EXPECT_EQ(preview_tunnel_args("auto", 3000), (std::vector<std::string>{"tunnel", "--url", "http://127.0.0.1:3000"}));
  EXPECT_EQ(preview_tunnel_args("quic", 1),
            (std::vector<std::string>{"tunnel", "--protocol", "quic", "--url", "http://127.0.0.1:1"}));
  EXPECT_EQ(preview_tunnel_args("Auto", 1), (std::vector<std::string>{"tunnel", "--url", "http://127.0.0.1:1"}));
  for (const char* ok : {"auto", "http2", "quic"}) EXPECT_TRUE(is_supported_tunnel_protocol(ok));
  for (const char* bad : {"Auto", "", "h2mux", "quic ", "--url"}) EXPECT_FALSE(is_supported_tunnel_protocol(bad));
  EXPECT_EQ(supported_tunnel_protocol(std::string("grpc")), std::nullopt);
  EXPECT_EQ(supported_tunnel_protocol(std::string("quic")), "quic");
}

}  // namespace
}  // namespace qv::live_preview
