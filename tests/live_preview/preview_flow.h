// Previews started for real against the stand-in tunnel client, probed over
// loopback HTTPS (a test root trusted as the system's, DNS answered by the
// test), with every message to clients read back.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "json/json.h"
#include "live_preview/preview_registry.h"
#include "live_preview/reconcile.h"
#include "outbound/sink_fixture.h"
#include "tunnel/fake_client.h"
#include "tunnel/probe_fixture.h"

namespace qv::live_preview::testing {

using tunnel::testing::eventually;
using tunnel::testing::process_gone;

// Points a registry's starts at the loopback server: every DNS question is
// answered 127.0.0.1, the HTTPS port is the server's, nothing waits first.
inline void probe_loopback(PreviewRegistry& registry, std::uint16_t https_port,
                           std::chrono::milliseconds deadline = std::chrono::seconds(120)) {
  tunnel::ReadinessProbeConfig& probe = registry.start_settings.probe;
  probe.resolvers = {boost::asio::ip::make_address("192.0.2.53")};
  probe.initial_delay = std::chrono::milliseconds(0);
  probe.retry_pause = std::chrono::milliseconds(5);
  probe.deadline = deadline;
  probe.https_port = https_port;
  probe.dns = [](const std::string&, const tunnel::IpAddress&) -> async::Task<tunnel::PublicDnsAnswer> {
    co_return tunnel::DnsPositive{{boost::asio::ip::make_address("127.0.0.1")}};
  };
  registry.start_settings.attempt_timeout = std::chrono::seconds(10);
}

struct PreviewFlow : tunnel::testing::TrustedTestRoot {
  PreviewFlow() { serve({}); }

  // Replaces the loopback server; later starts probe the new one.
  void serve(tunnel::testing::ServerScript script, std::chrono::milliseconds deadline = std::chrono::seconds(120)) {
    server = std::make_unique<tunnel::testing::HttpsTestServer>(pki, std::move(script));
    probe_loopback(*registry, server->port(), deadline);
  }

  void reconcile(bool enabled, std::uint16_t port, std::string protocol = "auto",
                 std::vector<PreviewRecipient> recipients = {{"s1", {"c1"}}}, std::string cwd = "/w/app") {
    rt.block_on(reconcile_live_preview(registry, sink.sink, std::move(cwd), enabled, port, std::move(protocol),
                                       std::move(recipients)));
  }

  // Every payload sent so far, in order.
  const std::vector<json::Json>& messages() {
    for (auto& payload : sink.payloads()) seen.push_back(std::move(payload));
    return seen;
  }
  // Waits until `count` payloads have been sent.
  bool await_messages(std::size_t count) {
    return eventually([&] { return messages().size() >= count; });
  }
  // The "status" of each live_preview_update sent so far.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& m : messages()) out.push_back(m["live_preview"]["status"].get<std::string>());
    return out;
  }

  test_support::TempDir data;
  tunnel::testing::FakeClient client{data.path()};
  async::Runtime rt{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<PreviewRegistry> registry = new_preview_registry(data.path());
  std::unique_ptr<tunnel::testing::HttpsTestServer> server;
  outbound::testing::PluggedSink sink;
  std::vector<json::Json> seen;
};

}  // namespace qv::live_preview::testing
