// What the relay's management tests share: a relay run inside the test
// process against the stand-in relay, with stored sessions, paired phones,
// the relay's REST requests and their replies as the relay got them, and a
// seam that holds a lock from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/mutex.h"
#include "core/base64.h"
#include "core/x25519.h"
#include "e2ee/e2ee_identity.h"
#include "json/writer.h"
#include "pairing/pairing_store.h"
#include "protocol/daemon_message.h"
#include "protocol/relay_envelope.h"
#include "relay/phone_client.h"
#include "relay/relay_fixtures.h"
#include "relay/relay_run.h"
#include "relay/standin_relay.h"
#include "router/session_routes.h"
#include "session/session_manager.h"
#include "support/node_script.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::relay::management {

using namespace testing;
using namespace std::chrono_literals;

constexpr char kDaemonId[] = "qv-management";
constexpr int kStoredSessions = 3000;

// A session as a daemon describes it, about 1 KB, some with text that needs
// escaping and members the HTTP API does not know.
inline Json description(int i, const std::string& cwd) {
  Json modes = Json::array();
  for (const char* mode : {"default", "accept-edits", "plan"}) {
    modes.push_back(
        Json{{"id", mode}, {"name", std::string("Mode ") + mode}, {"description", "Does \"" + std::string(mode) + "\""}});
  }
  Json session{{"id", "stored-" + std::to_string(i)},
               {"agent_id", "test-agent"},
               {"agent_name", i % 5 == 0 ? "Agent \xC3\xA9\\\n" : "Agent"},
               {"cwd", cwd + "/project-" + std::to_string(i % 37)},
               {"created_at", 1700000000000 + i},
               {"updated_at", 1700000100000 + (i * 7919) % kStoredSessions},
               {"waiting", false},
               {"attached", false},
               {"status", i % 11 == 0 ? "ended" : "suspended"},
               {"active", false},
               {"turn_count", i % 40},
               {"cost_turn", 0},
               {"cost_session", 0.25},
               {"tracker_mode", "git"},
               {"available_modes", modes},
               {"current_mode_id", "default"},
               {"available_commands", Json::array({Json{{"name", "review"}, {"description", "Runs the review"}}})},
               {"usage", Json{{"used", 51234 + i}, {"size", 200000}}}};
  if (i % 11 == 0) session["ended_reason"] = "deleted";
  return session;
}

class RelayManagement : public ::testing::Test {
 protected:
  RelayManagement() {
    std::filesystem::create_directories(data_dir());
    std::filesystem::create_directories(sessions_dir());
  }

  std::filesystem::path data_dir() const { return home_.path() / ".quillvane"; }
  std::filesystem::path sessions_dir() const { return home_.path() / "sessions"; }

  // A stored session with no events, as its metadata file holds it.
  void write_stored(const Json& session) {
    const Json meta{{"meta_schema_version", 1},
                    {"session", session},
                    {"log",
                     {{"log_schema_version", 1},
                      {"last_event_index", -1},
                      {"log_file", "log-" + session["id"].get<std::string>() + ".jsonl"}}}};
    std::ofstream(sessions_dir() / ("meta-" + session["id"].get<std::string>() + ".json")) << meta.dump(2);
  }
  void write_many_stored() {
    for (int i = 0; i < kStoredSessions; ++i) write_stored(description(i, home_.path().string()));
  }

  Device pair_device(bool enrolled = false) { return pair_relay_device(data_dir(), enrolled); }

  // The relay, keeping the text of every "rest_response" it gets as it came.
  void start_relay() {
    relay_ = std::make_unique<StandinRelay>(StandinOptions{.on_daemon_text = [this](std::string_view text) {
      if (text.find(R"("type":"rest_response")") == std::string_view::npos) return;
      std::lock_guard lock(mutex_);
      replies_.emplace_back(text);
    }});
  }
  void start_run() {
    run_ = std::make_unique<RelayRun>(data_dir(), relay_->daemon_url(), run_options_);
    ASSERT_TRUE(relay_->wait_open_daemons(1));
  }

  // A plaintext phone, authenticated.
  std::unique_ptr<PhoneClient> plain_phone(const Device& device) {
    auto phone = std::make_unique<PhoneClient>(phones_.context, relay_->port(), kDaemonId);
    const std::size_t before = relay_->envelopes().size();
    phone->send(Json{{"t", "auth"}, {"credential", device.credential}});
    EXPECT_TRUE(eventually([&] {
      const auto all = relay_->envelopes();
      for (std::size_t i = before; i < all.size(); ++i) {
        if (is_type(all[i], "client_authed")) return true;
      }
      return false;
    }));
    return phone;
  }

  void rest_request(const std::string& id, const std::string& method, const std::string& path,
                    const std::string& credential, std::optional<Json> body = std::nullopt) {
    Json payload{{"method", method}, {"path", path}, {"credential", credential}};
    if (body) payload["body"] = *body;
    relay_->inject_envelope(Json{{"id", id}, {"type", "rest_request"}, {"payload", payload}});
  }

  // The texts of the replies to `id` so far.
  std::vector<std::string> replies_to(const std::string& id) {
    const std::string start = R"({"id":)" + Json(id).dump() + ",";
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    for (const std::string& text : replies_) {
      if (text.starts_with(start)) out.push_back(text);
    }
    return out;
  }
  std::optional<std::string> wait_reply(const std::string& id, std::chrono::seconds limit = 60s) {
    std::optional<std::string> found;
    eventually(
        [&] {
          auto got = replies_to(id);
          if (!got.empty()) found = got.front();
          return found.has_value();
        },
        limit);
    return found;
  }

  // GET /sessions as the route answers it now, written as the relay's reply to `id` was before.
  std::string route_list_reply(const std::string& id) {
    protocol::RestResponse listed = run_->block_on(router::list_sessions(run_->sessions(), async::Share::daemon()));
    protocol::RelayEnvelope envelope;
    envelope.id = id;
    envelope.type = "rest_response";
    envelope.payload = protocol::rest_response_to_json(listed);
    return protocol::write_relay_envelope(envelope);
  }

  // A phone's folder listing, answered.
  static bool answers_list_dir(PhoneClient& phone) {
    phone.send(Json{{"t", "list_dir"}, {"path", "/"}});
    return phone.next_tagged("dir_listing", 20s).has_value();
  }

  // The sealed phone's requests (rest_sequence_phone.mjs), right behind
  // each other, on a thread of their own; the future has its replies. With
  // `leave_after`, the phone reads no answer and leaves once that file exists.
  std::future<Json> sealed_requests(const Device& device, const std::string& daemon_public, const Json& requests,
                                    std::optional<std::filesystem::path> leave_after = std::nullopt) {
    const auto out_file = home_.path() / ("replies-" + std::to_string(++scripts_) + ".json");
    std::vector<std::string> args = {relay_->phone_url(kDaemonId),
                                     device.device_id,
                                     device.credential,
                                     core::base64url_encode(device.key->secret.view()),
                                     daemon_public,
                                     requests.dump(),
                                     out_file.string()};
    if (leave_after) args.push_back(leave_after->string());
    return std::async(std::launch::async, [args = std::move(args), out_file]() mutable {
      auto ran = test_support::run_node_script("tests/phone/rest_sequence_phone.mjs", std::move(args), {},
                                               std::chrono::seconds(180));
      EXPECT_TRUE(ran && ran->status.success()) << (ran ? ran->out + ran->err : std::string("no node"));
      std::ifstream in(out_file);
      if (!in) return Json::array();
      return Json::parse(in);
    });
  }

  RelayRunOptions run_options_{.daemon_id = kDaemonId};
  int scripts_ = 0;
  test_support::TempDir home_;
  test_support::ScopedEnv home_env_{"HOME", home_.path().string()};
  test_support::ScopedEnv no_profile_{"USERPROFILE", nullptr};
  test_support::ScopedEnv sessions_env_{"QUILLVANE_DM_SESSIONS_DIR", sessions_dir().string()};
  PhoneThread phones_;
  // Before the relay, whose threads add to them until it is gone.
  std::mutex mutex_;
  std::vector<std::string> replies_;
  std::unique_ptr<StandinRelay> relay_;
  std::unique_ptr<RelayRun> run_;
};

// A seam: a lock held from the test's thread, which what is held awaits
// (a listing takes the live sessions' lock first).
class HeldLock {
 public:
  explicit HeldLock(async::AsyncMutex& mutex) : mutex_(mutex), guard_(mutex.lock_blocking()) {}
  // Something waits at the seam.
  bool wait_held() const { return eventually([&] { return mutex_.has_waiters(); }); }
  void release() { guard_.unlock(); }

 private:
  async::AsyncMutex& mutex_;
  async::AsyncMutex::Guard guard_;
};

}  // namespace qv::relay::management
