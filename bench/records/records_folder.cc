// Writes a sessions folder of stored sessions through the daemon's own record
// store, for the start-up and memory figures of stored_sessions.mjs:
//
//   records_folder DIR [--short N] [--long N] [--chunks N]
//
// (defaults 5000, 50, 20000). A short session is one turn of about 4 KB of
// log; a long one holds N streamed chunks of some 200 bytes of log each, in
// turns of 40 events. Each description is what a live session of an agent
// with modes, a model option and slash commands writes, about 1 KB.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/records/stored_description.h"
#include "records/record_store.h"
#include "session/session_record.h"

namespace {

using qv::json::Json;

constexpr std::string_view kWords[] = {"the",  "session", "agent", "history", "write",  "file",  "change", "tool",
                                       "output", "prompt", "turn",  "record",  "folder", "quick", "value",  "line"};

std::string prose(unsigned seed, std::size_t bytes) {
  std::string s;
  while (s.size() < bytes) {
    seed = seed * 1103515245u + 12345u;
    s += kWords[(seed >> 16) % 16];
    s += (seed >> 8) % 9 == 0 ? ".\n" : " ";
  }
  s.resize(bytes);
  return s;
}

// One turn as the driver records it: the prompt, streamed text, a tool call
// and its update, the end.
void append_turn(std::vector<Json>& events, const std::string& id, unsigned seed, std::size_t chunks,
                 std::size_t chunk_bytes) {
  events.push_back(Json{{"t", "user_message"}, {"session_id", id}, {"text", prose(seed, 80)}});
  for (std::size_t c = 0; c < chunks; ++c) {
    events.push_back(Json{{"t", "chunk"},
                          {"session_id", id},
                          {"kind", c % 7 == 0 ? "thought" : "text"},
                          {"data", prose(seed + static_cast<unsigned>(c), chunk_bytes)}});
  }
  events.push_back(Json{{"t", "tool_call"},
                        {"session_id", id},
                        {"tool_call_id", "call-" + std::to_string(seed)},
                        {"title", "Read file"},
                        {"kind", "read"},
                        {"status", "pending"}});
  events.push_back(Json{{"t", "tool_call_update"},
                        {"session_id", id},
                        {"tool_call_id", "call-" + std::to_string(seed)},
                        {"status", "completed"}});
  events.push_back(Json{{"t", "turn_done"},
                        {"session_id", id},
                        {"started_at", 1700000000000},
                        {"finished_at", 1700000004321},
                        {"duration_ms", 4321}});
}

std::size_t arg(int argc, char** argv, std::string_view name, std::size_t fallback) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (argv[i] == name) return static_cast<std::size_t>(std::strtoull(argv[i + 1], nullptr, 10));
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: records_folder DIR [--short N] [--long N] [--chunks N]\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::size_t shorts = arg(argc, argv, "--short", 5000);
  const std::size_t longs = arg(argc, argv, "--long", 50);
  const std::size_t chunks = arg(argc, argv, "--chunks", 20000);
  qv::records::SessionRecordStore store(dir);

  auto write = [&](std::size_t i) {
    const bool is_long = i < longs;
    const std::string id = (is_long ? "long-" : "short-") + std::to_string(i);
    std::vector<Json> events;
    if (is_long) {
      // Turns of 40 events, 36 of them chunks, until `chunks` chunks are written.
      std::size_t written = 0;
      for (unsigned t = 0; written < chunks; ++t) {
        const std::size_t n = std::min<std::size_t>(36, chunks - written);
        append_turn(events, id, static_cast<unsigned>(i) * 100003u + t, n, 80);
        written += n;
      }
    } else {
      append_turn(events, id, static_cast<unsigned>(i), 14, 120);
    }
    const std::uint64_t turns = qv::session::count_turns(events);
    store.persist_session_record_blocking(qv::bench::stored_description(id, static_cast<int>(i), turns, i % 5 == 4), std::move(events),
                                          "acp-" + id);
  };
  // The fsyncs of one writer at a time would take minutes.
  const std::size_t total = shorts + longs;
  const unsigned threads = std::max(4u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (std::size_t i = t; i < total; i += threads) write(i);
    });
  }
  for (auto& t : pool) t.join();
  std::printf("%zu sessions in %s\n", total, dir.c_str());
  return 0;
}
