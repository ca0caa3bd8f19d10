#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "outbound/relay_outbound.h"
#include "core/log_capture.h"
#include "proc/child.h"
#include "session/agent_groups.h"
#include "session/agent_commands.h"
#include "session/idle_reaper.h"
#include "session/harness_run.h"
#include "support/scoped_env.h"
#include "session/prompt_content.h"
#include "session/session_manager.h"
#include "session/session_setup.h"
#include "session/start_session.h"
#include "session/tunables.h"

namespace qv::session {
namespace {

using json::Json;

using test_support::ScopedEnv;

TEST(Tunables, ReadingRule) {
  struct Row {
    const char* value;
    std::uint64_t sigterm;
  };
  for (const Row& r : {Row{"0", 0}, Row{"+250", 250}, Row{"-5", 10000}, Row{" 5", 10000}, Row{"5ms", 10000},
                       Row{"", 10000}, Row{nullptr, 10000}}) {
    ScopedEnv e("QUILLVANE_DM_ACP_SIGTERM_MS", r.value);
    EXPECT_EQ(acp_sigterm_ms(), r.sigterm) << (r.value ? r.value : "unset");
  }
  {
    ScopedEnv e("QUILLVANE_HISTORY_TURN_PAGE_SIZE", "0");
    EXPECT_EQ(history_turn_page_size(), 4u);
  }
  {
    ScopedEnv e("QUILLVANE_HISTORY_TURN_PAGE_SIZE", "18446744073709551616");
    EXPECT_EQ(history_turn_page_size(), 4u);
  }
  struct Ratio {
    const char* value;
    double ratio;
  };
  for (const Ratio& r : {Ratio{"1", 1}, Ratio{"0", 0.85}, Ratio{"1.0001", 0.85}, Ratio{"-0.5", 0.85},
                         Ratio{"NaN", 0.85}, Ratio{"5e-1", 0.5}}) {
    ScopedEnv e("QUILLVANE_HISTORY_BINARY_GZIP_MIN_RATIO", r.value);
    EXPECT_EQ(binary_history_gzip_thresholds().min_ratio, r.ratio) << r.value;
  }
  {
    ScopedEnv e("QUILLVANE_DM_ACP_IDLE_MS", "-1");
    EXPECT_EQ(acp_idle_ms(60000), -1);
  }
  {
    ScopedEnv e("QUILLVANE_DM_ACP_IDLE_MS", "abc");
    EXPECT_EQ(acp_idle_ms(60000), 60000);
  }
  {
    ScopedEnv e("QUILLVANE_DM_CHUNK_FLUSH_MS", "340282366920938463463374607431768211455");
    EXPECT_TRUE(chunk_flush_ms() == ~static_cast<unsigned __int128>(0));
  }
  {
    ScopedEnv e("QUILLVANE_DM_ACP_GRACEFUL_MS", "+500");
    EXPECT_EQ(acp_graceful_ms(), 500u);
  }
  // A running turn reaches the disk at least once a second unless told otherwise.
  struct Interval {
    const char* value;
    std::uint64_t ms;
  };
  for (const Interval& r : {Interval{nullptr, 1000}, Interval{"", 1000}, Interval{"0", 1000}, Interval{"1", 1},
                            Interval{"+250", 250}, Interval{"86400000", 86400000}, Interval{"86400001", 1000},
                            Interval{"-5", 1000}, Interval{"5ms", 1000}}) {
    ScopedEnv e("QUILLVANE_DM_TURN_PERSIST_MS", r.value);
    EXPECT_EQ(turn_persist_ms(), r.ms) << (r.value ? r.value : "unset");
  }
}

TEST(AgentCommands, EnvironmentSources) {
  auto map = parse_agent_commands(" a = x --k=v ,, b, =c, d= ,a=y");
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map["a"], "y");
  EXPECT_FALSE(parse_fallback_command("  ").has_value());
  EXPECT_EQ(parse_fallback_command(" run-agent "), " run-agent ");
  // Split once, with quoting, into words.
  auto resolved = resolve_agent_command(std::nullopt, {{"x", "'/opt/my agent/bin' --acp"}}, std::nullopt, "x", std::nullopt);
  ASSERT_TRUE(resolved);
  EXPECT_THAT(resolved->words, ::testing::ElementsAre("/opt/my agent/bin", "--acp"));
  auto fallback = resolve_agent_command(std::nullopt, {}, std::string("fb"), "", std::nullopt);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->command_line, "fb");
  EXPECT_FALSE(resolve_agent_command(std::nullopt, {}, std::nullopt, "x", std::nullopt));
}

TEST(AgentCommands, InstalledAgents) {
  testing::TempDir dir;
  auto file = dir.path() / "installed-agents.json";
  std::ofstream(file) << R"({"agents":[{"id":"a","cmd_abs":""},{"id":"a","cmd_abs":"/x"},
    {"id":"kimi","cmd_abs":"/k/my kimi","args":["acp",3,"-v"],"env":{"A":"1","B":2,"PATH":"x"}}]})";
  std::unordered_map<std::string, std::string> cmds{{"a", "from-env"}};
  auto a = resolve_agent_command(file, cmds, std::nullopt, "a", std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->command_line, "from-env");
  auto god = resolve_agent_command(file, cmds, std::nullopt, "kimi", std::string("god"));
  ASSERT_TRUE(god);
  EXPECT_THAT(god->words, ::testing::ElementsAre("/k/my kimi", "--yolo", "acp", "-v"));
  EXPECT_EQ(god->command_line, "/k/my kimi --yolo acp -v");
  EXPECT_EQ(god->env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"PATH", "x"}}));
  auto plain = resolve_agent_command(file, cmds, std::nullopt, "kimi", std::string("God"));
  EXPECT_THAT(plain->words, ::testing::ElementsAre("/k/my kimi", "acp", "-v"));
}

TEST(StartSession, FailureTexts) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  ScopedEnv home("HOME", dir.path().c_str());
  ScopedEnv profile("USERPROFILE", nullptr);
  ScopedEnv cmd("QUILLVANE_DM_ACP_COMMAND", nullptr);
  ScopedEnv agents("QUILLVANE_DM_ACP_AGENTS", nullptr);
  async::Runtime rt;
  auto manager = new_session_manager(std::make_shared<outbound::RelayOutbound>(), 0, rt.executor());
  struct Row {
    std::string cwd;
    std::string agent;
    std::string text;
  };
  const std::string missing = (dir.path() / "missing").string();
  for (const Row& r : {Row{"", "a", "invalid_cwd: cwd is required"},
                       Row{missing, "a", "invalid_cwd: cwd " + missing + " is not accessible: No such file or directory"},
                       Row{"~/missing", "a", "invalid_cwd: cwd " + missing + " is not accessible: No such file or directory"},
                       Row{(dir.path() / "file").string(), "a", "invalid_cwd: cwd " + (dir.path() / "file").string() + " is not a directory"},
                       Row{"~", "nobody", "no agent command configured for agent_id nobody"},
                       Row{dir.path().string(), "", "no agent command configured for agent_id "}}) {
    auto result = rt.block_on(start_session(*manager, outbound::Sender{{"c1"}}, "s1", r.agent, r.cwd, StartOptions{}, 0));
    ASSERT_FALSE(result) << r.cwd;
    EXPECT_EQ(result.error(), r.text);
  }
  {
    ScopedEnv unset_home("HOME", nullptr);
    EXPECT_EQ(resolve_session_cwd("~/x").error(), "invalid_cwd: cwd starts with '~' but the home directory is not set");
    EXPECT_EQ(resolve_session_cwd("a~").error(), "invalid_cwd: cwd a~ is not accessible: No such file or directory");
  }
  {
    ScopedEnv empty_home("HOME", "");
    EXPECT_EQ(resolve_session_cwd("~").error(), "invalid_cwd: cwd is required");
  }
  EXPECT_EQ(resolve_session_cwd("~").value(), dir.path().string());
  auto live = rt.block_on([](SessionManager& m) -> async::Task<size_t> {
    auto guard = co_await m.live_sessions->mutex.lock();
    co_return m.live_sessions->sessions.size();
  }(*manager));
  EXPECT_EQ(live, 0u);
}

TEST(SessionSetup, ModeAndModelOptions) {
  for (const char* yes : {"currentModeId", "mode-select", "MODE", "ModeID", "mode\xc3\xa9"}) EXPECT_TRUE(has_mode_word(yes)) << yes;
  for (const char* no : {"modes", "model", "UIMode"}) EXPECT_FALSE(has_mode_word(no)) << no;
  EXPECT_TRUE(is_model_config_option(Json{{"category", "MODEL"}}));
  EXPECT_TRUE(is_mode_config_option(Json{{"category", "MODE"}}));
  EXPECT_TRUE(is_mode_config_option(Json{{"id", "model"}, {"category", "mode"}}));
  EXPECT_TRUE(is_model_config_option(Json{{"id", "model_mode"}}));
  EXPECT_FALSE(is_mode_config_option(Json{{"id", "model_mode"}}));
  std::optional<std::string> text;
  append_restore_error(text, "");
  EXPECT_EQ(text, "");
  append_restore_error(text, "b");
  EXPECT_EQ(text, "; b");
  auto values = config_option_current_values(
      Json::array({Json{{"id", "a"}, {"current_value", "1"}}, Json{{"id", "b"}, {"current_value", 2}}, Json{{"current_value", "3"}},
                   Json{{"id", "c"}, {"current_value", "4"}}}));
  EXPECT_EQ(values, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"c", "4"}}));
}

TEST(PromptContent, Blocks) {
  protocol::PromptAttachment image{std::nullopt, "image", "image/png", std::nullopt, "AAAA"};
  protocol::PromptAttachment text_file{std::nullopt, "file", "text/plain", std::string("a b/c"), "aGk="};  // "hi"
  protocol::PromptAttachment zero{std::nullopt, "Image", "", std::nullopt, "AAA="};                      // two zero bytes
  auto blocks = prompt_attachment_blocks("say", {image, text_file, zero}, {"data:image/gif;base64,R0l,GOD"});
  ASSERT_EQ(blocks.size(), 5u);
  EXPECT_EQ(blocks[0], (Json{{"type", "text"}, {"text", "say"}}));
  EXPECT_EQ(blocks[1], (Json{{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}}));
  EXPECT_EQ(blocks[2]["resource"], (Json{{"uri", "attachment://a b/c"}, {"mimeType", "text/plain"}, {"text", "hi"}}));
  EXPECT_EQ(blocks[3]["resource"], (Json{{"uri", "attachment://file"}, {"mimeType", ""}, {"blob", "AAA="}}));
  EXPECT_EQ(blocks[4], (Json{{"type", "image"}, {"data", "R0l,GOD"}, {"mimeType", "image/gif"}}));
  EXPECT_EQ(prompt_attachment_blocks("", {}, {"abc"}).size(), 1u);
}

// A registered session with only what the reaper and the drain look at.
LiveSession fake_session(std::int64_t last_activity, bool waiting, async::Receiver<SessionCommand>& rx) {
  auto [tx, receiver] = async::make_channel<SessionCommand>();
  rx = std::move(receiver);
  LiveSession s;
  s.command_sender = std::move(tx);
  TurnState turn;
  turn.waiting = waiting;
  s.turn_state = make_locked<TurnState>(turn);
  s.last_activity_ms = std::make_shared<std::atomic<std::uint64_t>>(static_cast<std::uint64_t>(last_activity));
  s.persist = std::make_shared<std::atomic<bool>>(true);
  return s;
}

TEST(IdleReaper, AsksOnlyIdleSessionsThatAreNotWaiting) {
  async::Runtime rt;
  struct Row {
    std::int64_t last_activity;
    bool waiting;
    std::int64_t threshold;
    bool asked;
  };
  const std::int64_t now = 100000;
  for (const Row& r : {Row{now - 1000, false, 1000, true}, Row{now - 999, false, 1000, false},
                       Row{now - 5000, true, 1000, false}, Row{now - 5000, false, 0, false},
                       Row{now - 5000, false, -1, false}, Row{now + 5000, false, 1000, false}}) {
    LiveSessionMap map;
    async::Receiver<SessionCommand> rx;
    map.sessions.emplace("s", fake_session(r.last_activity, r.waiting, rx));
    std::size_t asked = rt.block_on(queue_idle_suspends(map, r.threshold, now));
    EXPECT_EQ(asked, r.asked ? 1u : 0u) << r.last_activity << " " << r.waiting << " " << r.threshold;
    auto got = rx.try_recv();
    EXPECT_EQ(got.has_value(), r.asked);
    if (got) {
      EXPECT_TRUE(std::holds_alternative<command::IdleSuspend>(*got));
    }
  }
}

// The reaper looks at once, then again and again on its schedule; each look
// asks the idle session once.
TEST(IdleReaper, LooksAtOnceThenOnItsSchedule) {
  ScopedEnv idle("QUILLVANE_DM_ACP_IDLE_MS", nullptr);
  async::Runtime rt;
  auto map = std::make_shared<LiveSessionMap>();
  async::Receiver<SessionCommand> rx;
  map->sessions.emplace("s", fake_session(0, false, rx));
  rt.spawn(run_idle_reaper(map, 1, std::chrono::milliseconds(1)));
  int asked = rt.block_on([](async::Receiver<SessionCommand>& rx) -> async::Task<int> {
    int n = 0;
    while (n < 3) {
      auto command = co_await rx.recv();
      if (!command) break;
      n += std::holds_alternative<command::IdleSuspend>(*command);
    }
    co_return n;
  }(rx));
  EXPECT_EQ(asked, 3);
}

TEST(Drain, TakesEverySessionOutAndClosesTheirChannels) {
  testing::TempDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  async::Runtime rt;
  auto manager = new_session_manager(std::make_shared<outbound::RelayOutbound>(), 0, rt.executor());
  core::log::LogCapture capture("info");
  rt.block_on(drain_sessions_on_shutdown(*manager));
  EXPECT_TRUE(capture.lines().empty());

  std::vector<async::Receiver<SessionCommand>> receivers(3);
  for (int i = 0; i < 3; ++i) {
    manager->live_sessions->sessions.emplace("s" + std::to_string(i), fake_session(0, false, receivers[i]));
  }
  rt.block_on(drain_sessions_on_shutdown(*manager));
  EXPECT_TRUE(manager->live_sessions->sessions.empty());
  EXPECT_TRUE(capture.contains("shutdown: dropped live sessions; draining drivers"));
  EXPECT_TRUE(capture.contains("sessions=3"));
  for (auto& rx : receivers) EXPECT_EQ(rx.try_recv().error(), async::TryRecvError::closed);
}

// The stop reaches an agent for as long as it is unreaped, and an agent
// whose launch entered just before the stop and spawned it after.
TEST(AgentGroups, TheStopKillsEveryUnreapedAgentAndAnyAddedAfterIt) {
  async::Runtime rt;
  proc::Command sleeper;
  sleeper.argv = {"sleep", "600"};
  sleeper.in = sleeper.out = sleeper.err = proc::Stdio::null;
  auto reaped = proc::Child::spawn(rt.executor(), sleeper);
  auto running = proc::Child::spawn(rt.executor(), sleeper);
  auto late = proc::Child::spawn(rt.executor(), sleeper);
  ASSERT_TRUE(reaped && running && late);
  auto groups = std::make_shared<AgentGroups>();
  AgentGroupEntry first(groups, 1, *reaped);
  AgentGroupEntry second(groups, 2, *running);
  ASSERT_TRUE(reaped->kill_group(SIGTERM));
  EXPECT_EQ(rt.block_on(reaped->wait()).signal, SIGTERM);

  // The reaped one's id may name another process by now: it is passed over.
  EXPECT_EQ(groups->kill_all(), 1u);
  EXPECT_EQ(rt.block_on(running->wait()).signal, SIGKILL);
  AgentGroupEntry third(groups, 3, *late);
  EXPECT_EQ(rt.block_on(late->wait()).signal, SIGKILL);
}

}  // namespace
}  // namespace qv::session
