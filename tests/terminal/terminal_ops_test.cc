// Attach, input, resize, list, stop, detach and the reaper on real terminals.
#include <gtest/gtest.h>

#include "core/log_capture.h"
#include "core/uuid.h"
#include "json/writer.h"
#include "terminal/shutdown.h"
#include "terminal/terminal_fixture.h"

namespace qv::terminal::testing {
namespace {

class TerminalOps : public TerminalFixture {
 protected:
  TerminalOps() {
    tunables.wall_ms = clock.fn();
    tunables.reap_period = std::chrono::hours(1);  // passes run only when a test asks
  }

  void advance(std::int64_t ms) { clock.now->fetch_add(ms); }

  std::vector<std::string> reap_once() {
    return run(reap_terminals_once(*terminals().registry, detached_ttl_ms, terminals().tunables));
  }

  TerminalInfo info(const std::string& id) {
    for (auto& i : list()) {
      if (i.id == id) return i;
    }
    ADD_FAILURE() << "no terminal " << id;
    return {};
  }

  // A terminal that prints `bytes` and exits.
  void start_printer(const std::string& id, int bytes) {
    start_argv("phone", id, {"/bin/sh", "-c", "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' x"});
    ASSERT_TRUE(await_message("phone", "terminal_exit", id));
  }

  ManualWallClock clock;
};

TEST_F(TerminalOps, AttachReplaysHeldOutputAfterFromSeqAndReportsAnEvictedGapOnce) {
  start_printer("big", 3 * 1024 * 1024);  // more than the ring holds
  auto held = run([&]() -> async::Task<OutputRing> {
    auto guard = co_await terminals().registry->mutex.lock();
    co_return terminals().registry->map.at("big").ring->with([](OutputRing& r) { return r; });
  }());
  ASSERT_GT(held.evictions, 0u);
  const std::uint64_t oldest = held.chunks.front().seq;
  const std::uint64_t last = held.chunks.back().seq;
  EXPECT_LE(held.total_bytes, kRingMaxBytes);

  run(attach_terminal(terminals(), {"tablet"}, "big", std::nullopt, std::nullopt, std::nullopt));
  auto replies = to("tablet");
  ASSERT_EQ(replies.size(), held.chunks.size() + 2);
  EXPECT_EQ(replies[0].at("t"), "terminal_started");
  EXPECT_EQ(replies[0].at("replay_from_seq"), nullptr);
  EXPECT_EQ(replies[0].at("session").at("status"), "exited");
  EXPECT_EQ(replies[0].at("session").at("attached"), true);
  EXPECT_EQ(replies[1].at("seq"), oldest);
  EXPECT_EQ(replies[1].at("dropped_before_seq"), oldest);
  for (std::size_t i = 2; i + 1 < replies.size(); ++i) EXPECT_FALSE(replies[i].contains("dropped_before_seq"));
  EXPECT_EQ(replies[replies.size() - 2].at("seq"), last);
  EXPECT_EQ(json::dump(replies.back()),
            R"({"t":"terminal_exit","session_id":"big","seq":0,"exit_code":0,"reason":"already_exited"})");

  // From the newest seq: the acknowledgement and the exit only.
  run(attach_terminal(terminals(), {"watch"}, "big", last, std::nullopt, std::nullopt));
  auto again = to("watch");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].at("replay_from_seq"), last);
  EXPECT_EQ(again[1].at("reason"), "already_exited");

  // From a held seq: only later chunks, no gap.
  run(attach_terminal(terminals(), {"mid"}, "big", oldest + 1, std::nullopt, std::nullopt));
  auto mid = to("mid", "terminal_output");
  ASSERT_EQ(mid.size(), held.chunks.size() - 2);
  EXPECT_EQ(mid.front().at("seq"), oldest + 2);
  EXPECT_FALSE(mid.front().contains("dropped_before_seq"));
}

TEST_F(TerminalOps, AttachMovesOutputToTheNewClientAndOnlyItsOwnDisconnectDetaches) {
  start_argv("a", "cat", {"cat"});
  ASSERT_TRUE(await_message("a", "terminal_started", "cat"));
  type("cat", "one\r");
  ASSERT_TRUE(output_contains("a", "cat", "one\r\none\r\n"));

  run(attach_terminal(terminals(), {"b"}, "cat", std::nullopt, std::uint16_t{120}, std::nullopt));
  auto ack = first("b", "terminal_started", "cat");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->at("session").at("cols"), 80);  // cols alone resize nothing
  const std::size_t a_frames = to("a", "terminal_output").size();
  type("cat", "two\r");
  ASSERT_TRUE(output_contains("b", "cat", "two\r\ntwo\r\n"));
  EXPECT_EQ(to("a", "terminal_output").size(), a_frames);

  const std::int64_t before = info("cat").updated_at;
  advance(1000);
  run(detach_terminal_client(terminals(), "a"));  // a no longer holds it
  EXPECT_TRUE(info("cat").attached);
  EXPECT_EQ(info("cat").updated_at, before);
  run(detach_terminal_client(terminals(), "b"));
  EXPECT_FALSE(info("cat").attached);
  EXPECT_EQ(info("cat").updated_at, before + 1000);

  // Detached output goes to the ring only, and a re-attach replays it.
  const std::size_t b_frames = to("b", "terminal_output").size();
  const std::uint64_t b_seen = to("b", "terminal_output").back().at("seq");
  type("cat", "three\r");
  ASSERT_TRUE(eventually([&] {
    return run([&]() -> async::Task<std::uint64_t> {
             auto guard = co_await terminals().registry->mutex.lock();
             co_return terminals().registry->map.at("cat").ring->with([](OutputRing& r) { return r.chunks.back().seq; });
           }()) > b_seen;
  }));
  EXPECT_EQ(to("b", "terminal_output").size(), b_frames);
  run(attach_terminal(terminals(), {"b"}, "cat", b_seen, std::uint16_t{0}, std::uint16_t{0}));
  EXPECT_EQ(to("b", "terminal_started").back().at("session").at("attached"), true);
  EXPECT_EQ(to("b", "terminal_started").back().at("replay_from_seq"), b_seen);
  EXPECT_EQ(info("cat").cols, 1);
  EXPECT_EQ(info("cat").rows, 1);
  EXPECT_EQ(info("cat").updated_at, before + 1000);  // an attach is no activity
  EXPECT_TRUE(output_contains("b", "cat", "three"));
}

TEST_F(TerminalOps, NoLiveOutputReachesAClientBeforeTheReplyThatAttachedIt) {
  // Output is made while an attach has queued its reply but not yet named
  // its client, the moment a live frame could overtake the reply.
  std::atomic<bool> armed = false;
  std::uint64_t made_meanwhile = 0;
  tunables.hooks.between_reply_and_attach = [&](const std::string&) {
    if (!armed.exchange(false)) return;
    const std::size_t before = sent().size();
    ASSERT_TRUE(eventually([&] {
      const auto& all = sent();
      for (std::size_t i = before; i < all.size(); ++i) {
        if (all[i].payload.at("t") == "terminal_output") {
          made_meanwhile = all[i].payload.at("seq");
          return true;
        }
      }
      return false;
    }));
  };
  start_argv("a", "ticks", {"/bin/sh", "-c", "while :; do echo tick; sleep 0.01; done"});
  ASSERT_TRUE(output_contains("a", "ticks", "tick"));

  struct Way {
    const char* client;
    std::function<void()> attach;
    bool replays;
  };
  const Way ways[] = {
      {"b", [&] { run(attach_terminal(terminals(), {"b"}, "ticks", std::uint64_t{1}, std::nullopt, std::nullopt)); },
       true},
      // A start of the same id re-acknowledges; it replays nothing.
      {"c", [&] { start_argv("c", "ticks", {"/bin/sh"}); }, false},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.client);
    armed = true;
    way.attach();
    ASSERT_FALSE(armed);
    auto got = to(way.client);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().at("t"), "terminal_started");
    EXPECT_TRUE(output_contains(way.client, "ticks", "tick"));
    if (!way.replays) continue;
    bool replayed = false;
    for (const auto& frame : to(way.client, "terminal_output")) replayed = replayed || frame.at("seq") == made_meanwhile;
    EXPECT_TRUE(replayed) << "output made meanwhile, seq " << made_meanwhile;
  }
}

TEST_F(TerminalOps, InputMustBeCanonicalBase64AndUnknownIdsAreSilent) {
  start_argv("phone", "cat", {"cat"});
  ASSERT_TRUE(await_message("phone", "terminal_started", "cat"));
  core::log::LogCapture logs("trace");
  const std::size_t before = sent().size();
  run(write_terminal_input(terminals(), "cat", "aGk"));   // "hi" without its padding
  run(write_terminal_input(terminals(), "cat", "aGl="));  // non-zero spare bits
  run(write_terminal_input(terminals(), "cat", ""));      // nothing
  run(write_terminal_input(terminals(), "cat", "aGk="));
  run(write_terminal_input(terminals(), "cat", "/w0="));  // 0xFF (not UTF-8), CR
  ASSERT_TRUE(output_contains("phone", "cat", "hi\xff\r\nhi\xff\r\n"));  // the echo, then cat's line
  type("cat", "end\r");
  ASSERT_TRUE(output_contains("phone", "cat", "end\r\nend\r\n"));
  EXPECT_EQ(output("phone", "cat"), "hi\xff\r\nhi\xff\r\nend\r\nend\r\n");

  for (const std::string id : {"nope", ""}) {
    run(write_terminal_input(terminals(), id, "aGk="));
    run(interrupt_terminal(terminals(), id));
    run(resize_terminal(terminals(), id, 10, 10));
    run(stop_terminal(terminals(), {"phone"}, id));
  }
  std::size_t terminal_outputs = 0;
  for (std::size_t i = before; i < sent().size(); ++i) terminal_outputs += sent()[i].payload.at("t") == "terminal_output";
  EXPECT_EQ(sent().size() - before, terminal_outputs);  // nothing but the echo
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("terminal"), std::string::npos) << line;

  run(attach_terminal(terminals(), {"phone"}, "nope", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(json::dump(to("phone").back()),
            R"({"t":"terminal_error","code":"terminal_not_found","message":"no such terminal session","session_id":"nope"})");
  EXPECT_TRUE(logs.contains("code=terminal_not_found"));
}

TEST_F(TerminalOps, ListStopAndLookup) {
  run(send_terminal_list(terminals(), {"phone"}));
  EXPECT_EQ(json::dump(to("phone").back()), R"({"t":"terminal_sessions","list":[]})");

  start("phone", request(std::nullopt, "cat"));
  start("phone", request(std::nullopt, "cat"));
  auto acks = to("phone", "terminal_started");
  ASSERT_EQ(acks.size(), 2u);
  const std::string id = acks[0].at("session_id");
  EXPECT_TRUE(core::parse_uuid(id));
  EXPECT_EQ(id, core::parse_uuid(id)->hyphenated());
  EXPECT_NE(acks[1].at("session_id"), id);
  start_argv("phone", "", {"cat"});  // the empty text is an id like any other
  EXPECT_EQ(to("phone", "terminal_started").back().at("session_id"), "");

  run(send_terminal_list(terminals(), {"phone"}));
  EXPECT_EQ(to("phone", "terminal_sessions").back().at("list").size(), 3u);
  EXPECT_EQ(run(lookup_terminal_cwd(terminals(), id)), home().string());
  EXPECT_EQ(run(lookup_terminal_cwd(terminals(), "nope")), std::nullopt);

  core::log::LogCapture logs("info");
  run(stop_terminal(terminals(), {"other"}, id));
  run(stop_terminal(terminals(), {"other"}, id));
  auto stops = to("other");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(json::dump(stops[0]), R"({"t":"terminal_exit","session_id":")" + id + R"(","seq":0,"reason":"stopped"})");
  int stopped_logs = 0;
  for (const auto& l : logs.lines()) stopped_logs += l.find("terminal stopped") != std::string::npos;
  EXPECT_EQ(stopped_logs, 1);
  EXPECT_EQ(run(lookup_terminal_cwd(terminals(), id)), std::nullopt);
  EXPECT_EQ(list().size(), 2u);
}

TEST_F(TerminalOps, ResizeStoresTheSizeAndTheTimeEvenAfterThePtyClosed) {
  start_argv("phone", "gone", {"/bin/true"});
  ASSERT_TRUE(await_message("phone", "terminal_exit", "gone"));
  // The waiter closes the pty shortly after the exit.
  ASSERT_TRUE(eventually([&] {
    return run([&]() -> async::Task<bool> {
      auto guard = co_await terminals().registry->mutex.lock();
      co_return !terminals().registry->map.at("gone").master->is_open();
    }());
  }));
  advance(500);
  run(resize_terminal(terminals(), "gone", 0, 0));
  EXPECT_EQ(info("gone").cols, 1);
  EXPECT_EQ(info("gone").rows, 1);
  EXPECT_EQ(info("gone").updated_at, clock.now->load());
}

TEST_F(TerminalOps, TheReaperRemovesExitedAndLongDetachedTerminalsOnly) {
  detached_ttl_ms = 60000;
  core::log::LogCapture logs("info");
  start_argv("phone", "exited", {"/bin/true"});
  start_argv("phone", "attached", {"cat"});
  start_argv("other", "detached", {"cat"});
  ASSERT_TRUE(await_message("phone", "terminal_exit", "exited"));
  ASSERT_TRUE(eventually([&] { return info("exited").status == TerminalStatus::Exited; }));
  run(detach_terminal_client(terminals(), "other"));

  advance(60000);
  EXPECT_TRUE(reap_once().empty());  // both limits are strict
  advance(1);
  EXPECT_EQ(reap_once(), (std::vector<std::string>{"detached"}));
  advance(60000);
  EXPECT_EQ(reap_once(), (std::vector<std::string>{"exited"}));
  advance(10'000'000);
  EXPECT_TRUE(reap_once().empty());  // a live terminal with its client is never reaped
  EXPECT_EQ(list().size(), 1u);
  EXPECT_TRUE(logs.contains("terminal reaped (idle/exited TTL)"));
  EXPECT_TRUE(to("other", "terminal_exit").empty());  // nobody is told
}

TEST_F(TerminalOps, ActivityBetweenTheCollectionAndTheRemovalKeepsATerminal) {
  detached_ttl_ms = 0;
  std::vector<std::string> touched;
  tunables.hooks.before_reap = [&](const std::string& id) -> async::Task<void> {
    touched.push_back(id);
    if (id == "resized") co_await resize_terminal(terminals(), id, 90, 30);
    // Named, not braced in the awaited call: g++ 12 destroys such a temporary twice.
    const outbound::ClientConnection phone{"phone"};
    if (id == "reattached") co_await attach_terminal(terminals(), phone, id, std::nullopt, std::nullopt, std::nullopt);
    if (id == "stopped") co_await stop_terminal(terminals(), phone, id);
  };
  for (std::string id : {"resized", "reattached", "stopped", "idle"}) start_argv("phone", id, {"cat"});
  run(detach_terminal_client(terminals(), "phone"));
  advance(1);
  auto reaped = reap_once();
  EXPECT_EQ(touched.size(), 4u);
  EXPECT_EQ(reaped, (std::vector<std::string>{"idle"}));
  std::vector<std::string> left;
  for (auto& i : list()) left.push_back(i.id);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"reattached", "resized"}));
}

}  // namespace
}  // namespace qv::terminal::testing
