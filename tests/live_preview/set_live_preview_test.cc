#include "live_preview/set_live_preview.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "live_preview/preview_flow.h"
#include "live_preview/stop_previews.h"
#include "preferences/live_preview_preference.h"
#include "preferences/preferences_file.h"
#include "session/manager_fixture.h"

namespace qv::live_preview {
namespace {

using json::Json;
using protocol::to_daemon::SetLivePreview;
using testing::eventually;

class SetLivePreviewTest : public session::testing::ManagerFixture {
 protected:
  // "term-1" is a terminal working in /w/app.
  void set(SetLivePreview message, const std::string& client = "c1") {
    TerminalCwdLookup terminals = [](const std::string& id) -> async::Task<std::optional<std::string>> {
      if (id == "term-1") co_return "/w/app";
      co_return std::nullopt;
    };
    run(set_live_preview(*manager, terminals, {client}, std::move(message)));
  }

  std::string reply_target(const session::testing::FakeLive& live) {
    return run([](session::SharedLocked<bridge::ReplyTarget> target) -> async::Task<std::string> {
      auto guard = co_await target->mutex.lock();
      co_return target->value.connection.client_id;
    }(live.reply_target));
  }

  // (session id, client id) of every message, sorted.
  static std::vector<std::pair<std::string, std::string>> addressees(const std::vector<session::testing::SentMessage>& sent) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : sent) out.emplace_back(m.payload["session_id"], m.envelope["target_client_id"]);
    return out;
  }

  preferences::LivePreviewProjectPreference stored(const std::string& cwd) {
    return preferences::read_live_preview_preference(manager->live_preview->data_dir, cwd);
  }

  Json stored_json(const std::string& cwd) {
    return preferences::read_preferences(manager->live_preview->data_dir)["live_preview"]["projects"][cwd];
  }

  bool preferences_exist() {
    return std::filesystem::exists(preferences::preferences_path(manager->live_preview->data_dir));
  }
};

TEST_F(SetLivePreviewTest, AnUnsupportedProtocolIsRefusedBeforeAnythingElse) {
  auto live = add_live("live-1", "/w/app");
  for (const char* protocol : {"Auto", "h2mux", "quic "}) {
    set({.session_id = "live-1", .enabled = true, .tunnel_protocol = protocol});
    auto reply = one();
    EXPECT_EQ(reply.payload.dump(),
              R"x({"t":"error","session_id":"live-1","message":"unsupported tunnel protocol (use auto, http2 or quic)"})x");
  }
  EXPECT_EQ(reply_target(live), "origin");
  EXPECT_FALSE(preferences_exist());
  EXPECT_TRUE(manager->live_preview->entries.empty());
}

TEST_F(SetLivePreviewTest, UnknownIdsAndStoredSessionsThatCannotHostAPreview) {
  store("ended-1", Json{{"status", "ended"}, {"cwd", "/w/app"}}, {});
  store("failed-1", Json{{"status", "failed"}, {"cwd", "/w/app"}}, {});
  store("nocwd-1", Json{{"status", "active"}}, {});
  store("emptycwd-1", Json{{"status", "active"}, {"cwd", ""}}, {});
  store("numbercwd-1", Json{{"status", "active"}, {"cwd", 7}}, {});
  const std::pair<const char*, const char*> cases[] = {
      {"nobody", "Session not found"},
      {"ended-1", "session is ended and cannot host a live preview"},
      {"failed-1", "session is failed and cannot host a live preview"},
      {"nocwd-1", "session has no working directory for live preview"},
      {"emptycwd-1", "session has no working directory for live preview"},
      {"numbercwd-1", "session has no working directory for live preview"},
  };
  for (const auto& [id, text] : cases) {
    set({.session_id = id, .enabled = true, .port = 5173});
    auto reply = one();
    EXPECT_EQ(reply.payload, (Json{{"t", "error"}, {"session_id", id}, {"message", text}})) << id;
    EXPECT_EQ(reply.envelope["notify"]["kind"], "error");
  }
  EXPECT_FALSE(preferences_exist());
}

TEST_F(SetLivePreviewTest, ALiveSessionsFolderTellsEverySessionThereAndTheRequesterOnce) {
  auto live = add_live("live-1", "/w/app");
  auto other = add_live("live-2", "/w/app");
  other.reply_target->value = {"c2"};
  auto quiet = add_live("quiet", "/w/app");
  quiet.reply_target->value = {};
  add_live("elsewhere", "/w/app/");
  set({.session_id = "live-1", .enabled = false, .port = 4000});

  auto messages = sent();
  auto to = addressees(messages);
  std::sort(to.begin(), to.end());
  EXPECT_EQ(to, (std::vector<std::pair<std::string, std::string>>{{"live-1", "c1"}, {"live-2", "c2"}}));
  for (const auto& m : messages) {
    EXPECT_EQ(m.payload["t"], "live_preview_update");
    EXPECT_EQ(m.payload["live_preview"]["status"], "stopped");
    EXPECT_EQ(m.payload["live_preview"]["port"], 4000);
    EXPECT_FALSE(m.envelope.contains("notify"));
  }
  // The requester is now the session's reply target, told once.
  EXPECT_EQ(reply_target(live), "c1");
  EXPECT_EQ(stored_json("/w/app"), (Json{{"enabled", false}, {"port", 4000}, {"tunnel_protocol", "auto"},
                                         {"updated_at", stored("/w/app").updated_at}}));
}

TEST_F(SetLivePreviewTest, ATerminalIdUsesTheTerminalsFolderAndIsAlwaysTold) {
  auto same_id = add_live("term-1", "/w/elsewhere");
  auto live = add_live("live-1", "/w/app");
  set({.session_id = "term-1", .enabled = false});
  auto to = addressees(sent());
  ASSERT_EQ(to.size(), 2u);
  EXPECT_EQ(to[0], (std::pair<std::string, std::string>{"live-1", "origin"}));
  EXPECT_EQ(to[1], (std::pair<std::string, std::string>{"term-1", "c1"}));
  EXPECT_EQ(reply_target(same_id), "origin");
  EXPECT_EQ(reply_target(live), "origin");
  EXPECT_EQ(stored("/w/app").port, 3000);
}

TEST_F(SetLivePreviewTest, AStoredSessionsFolder) {
  store("stored-1", Json{{"status", "active"}, {"cwd", "/w/stored"}}, {});
  set({.session_id = "stored-1", .enabled = false, .port = 8080});
  auto to = addressees(sent());
  EXPECT_EQ(to, (std::vector<std::pair<std::string, std::string>>{{"stored-1", "c1"}}));
  EXPECT_EQ(stored("/w/stored").port, 8080);
}

TEST_F(SetLivePreviewTest, MissingSettingsComeFromTheStoredPreference) {
  add_live("live-1", "/w/app");
  // Nothing stored: port 3000, "auto".
  set({.session_id = "live-1", .enabled = false});
  sent();
  EXPECT_EQ(stored("/w/app").port, 3000);
  EXPECT_EQ(stored("/w/app").tunnel_protocol, "auto");

  set({.session_id = "live-1", .enabled = false, .port = 4000, .tunnel_protocol = "quic"});
  set({.session_id = "live-1", .enabled = false});
  EXPECT_EQ(sent().back().payload["live_preview"]["port"], 4000);
  EXPECT_EQ(stored("/w/app").tunnel_protocol, "quic");

  // An empty protocol counts as none.
  set({.session_id = "live-1", .enabled = false, .tunnel_protocol = ""});
  EXPECT_EQ(stored("/w/app").tunnel_protocol, "quic");

  // A stored protocol outside the list counts as none.
  preferences::store_live_preview_preference(manager->live_preview->data_dir, "/w/app", false, 4000, "grpc");
  set({.session_id = "live-1", .enabled = false});
  EXPECT_EQ(stored("/w/app").tunnel_protocol, "auto");

  // Port 0 is kept as asked; it reads back as 3000.
  set({.session_id = "live-1", .enabled = false, .port = 0});
  EXPECT_EQ(sent().back().payload["live_preview"]["port"], 0);
  EXPECT_EQ(stored_json("/w/app")["port"], 0);
  EXPECT_EQ(stored("/w/app").port, 3000);
}

// Enabling through the handler starts the stand-in client for real.
class SetLivePreviewStartTest : public SetLivePreviewTest, public tunnel::testing::TrustedTestRoot {
 protected:
  SetLivePreviewStartTest() { testing::probe_loopback(*manager->live_preview, server.port()); }

  tunnel::testing::FakeClient client{*manager->live_preview->data_dir};
  tunnel::testing::HttpsTestServer server{pki, {}};
};

TEST_F(SetLivePreviewStartTest, EnablingStartsTheTunnelWithTheChosenProtocol) {
  add_live("live-1", "/w/app");
  set({.session_id = "live-1", .enabled = true, .port = 5173, .tunnel_protocol = "http2"});
  // What the requester hears (the session's own connection hears the same).
  std::vector<session::testing::SentMessage> all;
  ASSERT_TRUE(eventually([&] {
    for (auto& m : sent()) {
      if (m.envelope["target_client_id"] == "c1") all.push_back(std::move(m));
    }
    return all.size() >= 2;
  }));
  EXPECT_EQ(all[0].payload["live_preview"]["status"], "starting");
  EXPECT_EQ(all[1].payload["live_preview"]["status"], "running");
  EXPECT_EQ(all[1].payload["live_preview"]["url"], "https://quiet-river-1234.trycloudflare.com");
  EXPECT_EQ(client.argv(), (std::vector<std::string>{"tunnel", "--no-autoupdate", "--protocol", "http2", "--url",
                                                     "http://127.0.0.1:5173"}));

  // Another port with "auto": the first client goes, the new one chooses its protocol.
  const int first = client.pid();
  client.forget_start();
  set({.session_id = "live-1", .enabled = true, .port = 5174, .tunnel_protocol = "auto"});
  ASSERT_TRUE(client.wait_started());
  EXPECT_EQ(client.argv(), (std::vector<std::string>{"tunnel", "--no-autoupdate", "--url", "http://127.0.0.1:5174"}));
  EXPECT_TRUE(eventually([&] { return testing::process_gone(first); }));
  run(stop_all_previews(*manager->live_preview));
}

}  // namespace
}  // namespace qv::live_preview
