// Coalescing of a session's streamed text into "chunk" messages.
#include "outbound/chunk_coalescer.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "outbound/sink_fixture.h"
#include "support/scoped_env.h"

namespace qv::outbound {
namespace {

using json::Json;
using std::chrono::milliseconds;
using testing::PluggedSink;

Json chunk(const std::string& kind, const std::string& data, const std::string& session = "s1") {
  Json e = Json::object();
  e["t"] = "chunk";
  e["session_id"] = session;
  e["kind"] = kind;
  e["data"] = data;
  return e;
}

// QUILLVANE_DM_CHUNK_FLUSH_MS for one test (none: unset).
struct FlushEnv : test_support::ScopedEnv {
  explicit FlushEnv(const char* value) : ScopedEnv("QUILLVANE_DM_CHUNK_FLUSH_MS", value) {}
};

const MonoClock::time_point t0{};

TEST(ChunkCoalescer, ThreePiecesBecomeOneMessage) {
  FlushEnv env(nullptr);
  PluggedSink p;
  ChunkCoalescer c;
  coalesce_chunk(c, *p.sink, {"c1"}, chunk("text", "Hel"), t0);
  coalesce_chunk(c, *p.sink, {"c1"}, chunk("text", "lo, "), t0 + milliseconds(10));
  coalesce_chunk(c, *p.sink, {"c1"}, chunk("text", "world"), t0 + milliseconds(79));
  EXPECT_TRUE(p.drain().empty());
  flush_pending_chunk(c, *p.sink);
  auto sent = p.drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data,
            R"({"type":"daemon_message","target_client_id":"c1","payload":{"t":"chunk","session_id":"s1","kind":"text","data":"Hello, world"}})");
  EXPECT_EQ(c.chunks_in, 3u);
  EXPECT_EQ(c.frames_out, 1u);
}

TEST(ChunkCoalescer, AnotherKindSessionOrTargetSendsTheRunFirst) {
  FlushEnv env(nullptr);
  PluggedSink p;
  ChunkCoalescer c;
  coalesce_chunk(c, *p.sink, {"c1"}, chunk("text", "a"), t0);
  coalesce_chunk(c, *p.sink, {"c1"}, chunk("thought", "b"), t0);
  coalesce_chunk(c, *p.sink, {"c1"}, chunk("thought", "c", "s2"), t0);
  coalesce_chunk(c, *p.sink, {"c2"}, chunk("thought", "d", "s2"), t0);
  flush_pending_chunk(c, *p.sink);
  auto sent = p.drain();
  ASSERT_EQ(sent.size(), 4u);
  const char* expected[] = {
      R"({"t":"chunk","session_id":"s1","kind":"text","data":"a"})",
      R"({"t":"chunk","session_id":"s1","kind":"thought","data":"b"})",
      R"({"t":"chunk","session_id":"s2","kind":"thought","data":"c"})",
      R"({"t":"chunk","session_id":"s2","kind":"thought","data":"d"})",
  };
  const char* targets[] = {"c1", "c1", "c1", "c2"};
  for (int i = 0; i < 4; ++i) {
    Json env_json = Json::parse(sent[i].data);
    EXPECT_EQ(env_json["payload"].dump(), expected[i]);
    EXPECT_EQ(env_json["target_client_id"], targets[i]);
  }
}

TEST(ChunkCoalescer, SizeRule) {
  FlushEnv env(nullptr);
  PluggedSink p;
  ChunkCoalescer c;
  // A single large piece waits for the next one.
  coalesce_chunk(c, *p.sink, {"c1"}, chunk("text", std::string(20000, 'x')), t0);
  EXPECT_TRUE(p.drain().empty());
  flush_pending_chunk(c, *p.sink);
  EXPECT_EQ(p.drain().size(), 1u);

  // 16383 bytes stay; one more byte sends the run at once.
  coalesce_chunk(c, *p.sink, {"c1"}, chunk("text", std::string(16000, 'y')), t0);
  coalesce_chunk(c, *p.sink, {"c1"}, chunk("text", std::string(383, 'y')), t0);
  EXPECT_TRUE(p.drain().empty());
  coalesce_chunk(c, *p.sink, {"c1"}, chunk("text", "z"), t0);
  auto sent = p.payloads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["data"].get<std::string>().size(), 16384u);
  EXPECT_FALSE(c.pending.has_value());
}

TEST(ChunkCoalescer, AgeRule) {
  FlushEnv env(nullptr);
  PluggedSink p;
  ChunkCoalescer c;
  coalesce_chunk(c, *p.sink, {"c1"}, chunk("text", "a"), t0);
  coalesce_chunk(c, *p.sink, {"c1"}, chunk("text", "b"), t0 + std::chrono::microseconds(79999));
  EXPECT_TRUE(p.drain().empty());
  coalesce_chunk(c, *p.sink, {"c1"}, chunk("text", "c"), t0 + milliseconds(80));
  auto sent = p.payloads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["data"], "abc");
  // The next piece starts a new run.
  coalesce_chunk(c, *p.sink, {"c1"}, chunk("text", "d"), t0 + milliseconds(500));
  EXPECT_TRUE(p.drain().empty());
  EXPECT_EQ(c.pending->data, "d");
}

TEST(ChunkCoalescer, FlushIntervalFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    Millis128 expected;
  };
  const Case cases[] = {
      {nullptr, 80},     {"", 80},   {"0", 0},       {"+5", 5},     {"250", 250}, {"abc", 80},
      {" 80", 80},       {"80 ", 80}, {"-5", 80},    {"+", 80},     {"1.5", 80},  {"++1", 80},
      {"340282366920938463463374607431768211455", ~Millis128{0}},
      {"340282366920938463463374607431768211456", 80},
  };
  for (const Case& c : cases) {
    FlushEnv env(c.value);
    EXPECT_TRUE(chunk_flush_ms() == c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(ChunkCoalescer, ZeroFlushesEveryAppendedPiece) {
  FlushEnv env("0");
  PluggedSink p;
  ChunkCoalescer c;
  coalesce_chunk(c, *p.sink, {"c1"}, chunk("text", "a"), t0);
  EXPECT_TRUE(p.drain().empty());  // the first of a run still waits
  coalesce_chunk(c, *p.sink, {"c1"}, chunk("text", "b"), t0);
  EXPECT_EQ(p.payloads().size(), 1u);
  coalesce_chunk(c, *p.sink, {"c1"}, chunk("text", "c"), t0);
  EXPECT_TRUE(p.drain().empty());
  coalesce_chunk(c, *p.sink, {"c1"}, chunk("text", "d"), t0);
  EXPECT_EQ(p.payloads()[0]["data"], "cd");
}

TEST(ChunkCoalescer, MalformedValuesBehaveAsEighty) {
  for (const char* value : {"abc", " 80", "-5"}) {
    FlushEnv env(value);
    PluggedSink p;
    ChunkCoalescer c;
    coalesce_chunk(c, *p.sink, {"c1"}, chunk("text", "a"), t0);
    coalesce_chunk(c, *p.sink, {"c1"}, chunk("text", "b"), t0 + milliseconds(79));
    EXPECT_TRUE(p.drain().empty()) << value;
    coalesce_chunk(c, *p.sink, {"c1"}, chunk("text", "c"), t0 + milliseconds(80));
    EXPECT_EQ(p.drain().size(), 1u) << value;
  }
}

TEST(ChunkCoalescer, FlushWithoutARunSendsNothing) {
  PluggedSink p;
  ChunkCoalescer c;
  flush_pending_chunk(c, *p.sink);
  EXPECT_TRUE(p.drain().empty());
  EXPECT_EQ(c.frames_out, 0u);
  coalesce_chunk(c, *p.sink, {"c1"}, chunk("text", ""), t0);
  flush_pending_chunk(c, *p.sink);
  flush_pending_chunk(c, *p.sink);
  auto sent = p.payloads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dump(), R"({"t":"chunk","session_id":"s1","kind":"text","data":""})");
  EXPECT_EQ(c.frames_out, 1u);
}

TEST(ChunkCoalescer, MissingFieldsReadAsEmpty) {
  PluggedSink p;
  ChunkCoalescer c;
  coalesce_chunk(c, *p.sink, {"c1"}, Json::parse(R"({"t":"chunk","kind":5})"), t0);
  flush_pending_chunk(c, *p.sink);
  EXPECT_EQ(p.payloads()[0].dump(), R"({"t":"chunk","session_id":"","kind":"","data":""})");
}

}  // namespace
}  // namespace qv::outbound
