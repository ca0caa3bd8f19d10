// An in-process session manager for unit tests: a private home folder, a
// sink whose messages are read back, and fake live sessions that no agent
// process stands behind.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "async/channel.h"
#include "async/runtime.h"
#include "core/bytes.h"
#include "json/json.h"
#include "outbound/relay_outbound.h"
#include "outbound/ws_message.h"
#include "records/binary_history.h"
#include "session/harness_run.h"
#include "session/launches.h"
#include "session/live_session.h"
#include "session/session_manager.h"
#include "support/scoped_env.h"

namespace qv::session::testing {

using test_support::ScopedEnv;

// One message the sink queued, decoded.
struct SentMessage {
  bool binary = false;
  // Text: the envelope's "payload". Binary: the frame's metadata with the
  // unpacked body put back under "history".
  json::Json payload;
  // Text: the whole envelope. Binary: the frame's metadata as sent.
  json::Json envelope;
};

// The shared parts of a fake live session the test keeps hold of.
struct FakeLive {
  std::shared_ptr<std::atomic<bool>> persist;
  SharedLocked<TurnState> turn_state;
  std::shared_ptr<bridge::HistoryLog> history;
  SharedLocked<acp::AgentSurface> surface;
  SharedLocked<bridge::ReplyTarget> reply_target;
  std::shared_ptr<std::atomic<std::uint64_t>> last_activity_ms;
  async::Receiver<SessionCommand> commands;
  std::shared_ptr<LiveRecordWriter> record;  // writes nothing before it is given the agent's session id
  std::shared_ptr<SessionLaunch> launch;     // registered for it, as a launch of the session would be
};

class ManagerFixture : public ::testing::Test {
 protected:
  using Json = json::Json;

  ManagerFixture() {
    auto [tx, receiver] = async::make_channel<outbound::WsMessage>();
    rx = std::move(receiver);
    outbound::replug_relay_outbound(*sink, std::move(tx));
    manager = new_session_manager(sink, 0, rt.executor());
  }

  template <class T>
  T run(async::Task<T> task) {
    return rt.block_on(std::move(task));
  }

  // Every message queued since the last call, in order.
  std::vector<SentMessage> sent() {
    std::vector<SentMessage> out;
    while (auto m = rx.try_recv()) {
      SentMessage s;
      if (m->kind == outbound::WsKind::Text) {
        s.envelope = Json::parse(m->data);
        s.payload = s.envelope.at("payload");
      } else {
        s.binary = true;
        core::ByteView bytes = core::as_bytes(m->data);
        auto decoded = records::decode_binary_history_frame(bytes);
        EXPECT_TRUE(decoded.has_value());
        auto body = records::unpack_binary_history_frame(bytes);
        EXPECT_TRUE(body.has_value());
        if (decoded && body) {
          s.envelope = decoded->metadata;
          s.payload = decoded->metadata;
          s.payload["history"] = Json::parse(*body);
        }
      }
      out.push_back(std::move(s));
    }
    return out;
  }

  // The messages queued since the last call once there are at least `count`
  // of them (bounded: 3000 looks, 10 ms apart), for what a task sends later.
  std::vector<SentMessage> sent_at_least(std::size_t count) {
    std::vector<SentMessage> out = sent();
    for (int look = 0; look < 3000 && out.size() < count; ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      for (SentMessage& m : sent()) out.push_back(std::move(m));
    }
    return out;
  }

  // The one message queued since the last call.
  SentMessage one() {
    auto all = sent();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? SentMessage{} : std::move(all.front());
  }

  // Registers a live session with no driver behind it, as the session's launch.
  FakeLive add_live(const std::string& id, const std::string& cwd, std::vector<Json> events = {},
                    std::string agent_id = "agent", std::int64_t created_at = 1000, std::uint64_t last_activity = 2000) {
    auto [tx, commands] = async::make_channel<SessionCommand>();
    LiveSession s;
    s.origin_client_id = "origin";
    s.agent_id = std::move(agent_id);
    s.cwd = cwd;
    s.command_sender = std::move(tx);
    s.persist = std::make_shared<std::atomic<bool>>(true);
    s.turn_state = make_locked<TurnState>();
    s.turn_state->value.opened = true;  // as a driver that opened the agent's session
    s.history_log = std::make_shared<bridge::HistoryLog>();
    s.history_log->events = std::move(events);
    s.agent_surface = make_locked<acp::AgentSurface>();
    s.reply_target = s.history_log->reply_target();
    s.reply_target->value = {"origin"};
    s.last_activity_ms = std::make_shared<std::atomic<std::uint64_t>>(last_activity);
    s.agent_connection = make_locked<std::optional<InterruptHandle>>();
    s.turn_changes = make_locked<std::vector<tracking::FileChange>>();
    s.created_at = created_at;
    auto launch = register_launch(*manager->live_sessions, id);
    launch->persist = s.persist;
    launch->entered = true;
    s.launch_seq = launch->launch_seq;
    s.record = std::make_shared<LiveRecordWriter>(
        SessionIdentity{id, s.agent_id, cwd, created_at},
        SessionState{s.persist, s.last_activity_ms, s.history_log, s.agent_surface, s.turn_state}, 0,
        manager->live_sessions, launch);
    FakeLive fake{s.persist,        s.turn_state,        s.history_log, s.agent_surface, s.reply_target,
                  s.last_activity_ms, std::move(commands), s.record,      launch};
    manager->live_sessions->sessions.insert_or_assign(id, std::move(s));
    return fake;
  }

  // What the end of a fake session's task does last: its launch leaves.
  void release(const std::string& id, const FakeLive& live) {
    run(release_launch(manager->live_sessions, id, live.launch));
  }

  // Until no session has messages waiting in its line (bounded: 3000 looks,
  // 10 ms apart): what a line's runner does after a call has been done.
  void settle() {
    for (int look = 0; look < 3000; ++look) {
      const bool idle = run([](SessionManager& m) -> async::Task<bool> {
        auto guard = co_await m.live_sessions->mutex.lock();
        co_return m.live_sessions->lines.empty();
      }(*manager));
      if (idle) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "a session's line never emptied";
  }

  bool is_live(const std::string& id) {
    return run([](SessionManager& m, std::string id) -> async::Task<bool> {
      auto guard = co_await m.live_sessions->mutex.lock();
      co_return m.live_sessions->sessions.contains(id);
    }(*manager, id));
  }

  std::filesystem::path sessions_dir() const { return manager->records->sessions_dir(); }

  // The files of the sessions folder (none when it does not exist).
  std::vector<std::string> session_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(sessions_dir(), ec)) {
      out.push_back(entry.path().filename().string());
    }
    return out;
  }

  // Stores a record of the session as a daemon run before this one would have.
  void store(const std::string& id, Json session, const std::vector<Json>& events,
             std::optional<std::string> acp_session_id = std::nullopt) {
    session["id"] = id;
    manager->records->persist_session_record_blocking(std::move(session), events, std::move(acp_session_id));
  }

  TempDir home;
  ScopedEnv home_env{"HOME", home.path().c_str()};
  ScopedEnv profile_env{"USERPROFILE", nullptr};
  ScopedEnv sessions_env{"QUILLVANE_DM_SESSIONS_DIR", nullptr};
  ScopedEnv command_env{"QUILLVANE_DM_ACP_COMMAND", nullptr};
  ScopedEnv agents_env{"QUILLVANE_DM_ACP_AGENTS", nullptr};
  ScopedEnv page_env{"QUILLVANE_HISTORY_TURN_PAGE_SIZE", nullptr};
  ScopedEnv min_bytes_env{"QUILLVANE_HISTORY_BINARY_GZIP_MIN_BYTES", nullptr};
  ScopedEnv min_ratio_env{"QUILLVANE_HISTORY_BINARY_GZIP_MIN_RATIO", nullptr};
  async::Runtime rt;
  std::shared_ptr<outbound::RelayOutbound> sink = std::make_shared<outbound::RelayOutbound>();
  async::Receiver<outbound::WsMessage> rx;
  std::shared_ptr<SessionManager> manager;
};

// The keys of an object, in order.
inline std::vector<std::string> keys_of(const json::Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace qv::session::testing
