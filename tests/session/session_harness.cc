// Runs the session manager in-process for tests: reads one JSON command per
// line on standard input and writes every outbound envelope, and an
// acknowledgement of each command, as one compact JSON line on standard output.
//
// Commands ("cmd"): start, prompt, set_mode, set_config_option, idle_suspend,
// cancel, delete, attach, load_history, turn_detail, session_turn, seed
// (stores a session of `turns` turns straight into the record store),
// restart (drops the manager, as a daemon stop does, and builds a new one
// from disk), drain, begin_shutdown (only a stop's first step: from then on
// the daemon counts as stopping), crash (the process ends on SIGKILL, as a power loss
// would end a daemon), wait (until `count` messages of type `t` went out),
// wait_gone (until the session is no longer live), wait_stored (until the
// session's log on disk holds `count` events; says how many it holds, at
// once for 0), sleep, write_file,
// permissions (the session's open question and the registry's size),
// answer_permission (as a client's permission_response, to `request_id` or
// else to the last request that went out; says whether the request was
// known), record (an event of type `t` recorded in the live session's
// history and sent, as the driver's own are), wait_output_wanted (until a
// task waits for the live session's output, or a message of type `t` went
// out; says whether one waits), hold (the next time the session reaches
// the seam `seam` it waits until release: "write", a record write once it
// has found itself wanted; "prompt", a prompt that passed the waiting gate,
// before it is queued; "launch", a launch about to enter the live sessions;
// "leave", a launch whose agent connection ended, about to leave them;
// "stop", that launch, out of them, about to stop its agent;
// "delete", a delete that ended the session, before it removes the record;
// "attach", an attach holding the session's output, before its copy;
// "reply", an attach's reply before it is sent; "line", the session's line
// with its head message taken out, before it carries it out; "answered",
// a driver with the agent's answer to its prompt in hand; "ending", an end
// holding the live sessions' lock with the session's launch ended; "head",
// the session's line's runner about to look at its head message; with "throw"
// true the seam fails once released), wait_held (until the seam's hold
// waits), release, hold_writes and release_writes (hold and release of
// "write"; wait_held without a seam is "write" too), interrupt and reject
// (as a client's interrupt and reject_changes), wait_record_gone (until
// the session's record files are gone; bounded), wait_file (until the file
// `path` exists; bounded),
// signal_agent (sends `signal`, a number, to the process whose id the file
// `path` holds), wait_tasks (until at most `count` agent session tasks run;
// bounded), wait_closed (until the session's agent connection has closed;
// bounded), wait_spawned (until every spawned command has run),
// wait_lock_waiters (until a task waits for the live sessions'
// lock; bounded), wait_no_line (until nothing waits in the session's line,
// nor in its runner's hand; bounded), launching (whether the session has a
// launch registered),
// waiting_bounds (the messages the session holds for later, the bytes the
// client's device holds, how many messages wait in the session's line), read_file (the text of the file `path`, absent
// when it cannot be read), spawn (runs `command` beside the commands that follow it: the
// spawn is acknowledged at once, the command when it has run). `wait` takes
// an optional bound `ms` and then says whether it was reached ("reached").
// Any command with "read", a file's path, says in its acknowledgement what
// that file holds once the command has run. A client's command is sent by
// `client` (a connection, "c1" unless given) of `device` (a device of its
// own unless given), stamped as the harness reads it: a spawned command is
// stamped as its spawn is read.
// The last acknowledgement ("exit") carries the process's peak resident
// memory in KiB, "max_rss_kb".
// A binary history frame is written as {"binary": metadata, "body": history}.
// Environment: QV_HARNESS_IDLE_MS, the configured idle-suspend time (default 0).
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/channel.h"
#include "bridge/session_client.h"
#include "async/notifier.h"
#include "async/oneshot.h"
#include "async/runtime.h"
#include "async/sleep.h"
#include "core/env.h"
#include "core/log.h"
#include "json/reader.h"
#include "json/writer.h"
#include "outbound/relay_outbound.h"
#include "outbound/ws_message.h"
#include "records/binary_history.h"
#include "session/ending.h"
#include "session/harness_clients.h"
#include "session/history_delivery.h"
#include "session/session_commands.h"
#include "session/turn_detail.h"
#include "session/session_manager.h"
#include "session/session_record.h"
#include "session/start_session.h"

namespace {

using qv::json::Json;
namespace async = qv::async;
namespace session = qv::session;
namespace outbound = qv::outbound;

// Counts the message types that went out, for the wait command.
struct Seen {
  std::mutex mutex;
  std::map<std::string, int> counts;
  std::string last_request_id;  // of the last permission_request
  async::Notifier changed;

  int count(const std::string& t) {
    std::lock_guard lock(mutex);
    return counts[t];
  }
};

// A binary history frame as one JSON line: its metadata and decoded body.
std::string frame_line(const std::string& data) {
  qv::core::ByteView bytes = qv::core::as_bytes(data);
  auto decoded = qv::records::decode_binary_history_frame(bytes);
  auto body = qv::records::unpack_binary_history_frame(bytes);
  Json line{{"binary", decoded ? decoded->metadata : Json(decoded.error())}};
  if (body) {
    auto history = qv::json::parse(*body);
    line["body"] = history ? std::move(*history) : Json(*body);
  }
  return qv::json::dump(line);
}

async::Task<void> print_loop(async::Receiver<outbound::WsMessage> rx, Seen& seen,
                             async::OneShotSender<bool> done) {
  while (auto message = co_await rx.recv()) {
    std::string t;
    if (message->kind == outbound::WsKind::Binary) {
      std::string line = frame_line(message->data);
      std::fwrite(line.data(), 1, line.size(), stdout);
      t = "binary";
    } else {
      std::fwrite(message->data.data(), 1, message->data.size(), stdout);
      auto parsed = qv::json::parse(message->data);
      if (parsed && parsed->is_object()) {
        auto payload = parsed->find("payload");
        if (payload != parsed->end() && payload->is_object() && payload->contains("t") && (*payload)["t"].is_string()) {
          t = (*payload)["t"].get<std::string>();
          if (t == "permission_request" && payload->contains("request_id") && (*payload)["request_id"].is_string()) {
            std::lock_guard lock(seen.mutex);
            seen.last_request_id = (*payload)["request_id"].get<std::string>();
          }
        }
      }
    }
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (!t.empty()) {
      std::lock_guard lock(seen.mutex);
      ++seen.counts[t];
    }
    seen.changed.notify_all();
  }
  done.send(true);
}

std::string text(const Json& c, const char* key, std::string fallback = "") {
  auto it = c.find(key);
  return it != c.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::optional<std::string> opt_text(const Json& c, const char* key) {
  auto it = c.find(key);
  if (it == c.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::string> texts(const Json& c, const char* key) {
  std::vector<std::string> out;
  if (auto it = c.find(key); it != c.end() && it->is_array()) {
    for (const auto& v : *it) out.push_back(v.get<std::string>());
  }
  return out;
}

void ack(outbound::RelayOutbound& sink, Json body) {
  outbound::send_outbound_message(sink, outbound::text_message(qv::json::dump(body)));
}

async::Task<void> wait_for(Seen& seen, std::string t, int count) {
  for (;;) {
    std::uint64_t g = seen.changed.generation();
    if (seen.count(t) >= count) co_return;
    co_await seen.changed.notified_since(g);
  }
}

// Holds a session at one seam: armed for a session, the next time that
// session reaches the seam it waits until released.
struct Hold {
  std::mutex mutex;
  std::optional<std::string> armed;
  bool fails = false;  // the armed hold throws once released
  bool holding = false;
  async::Notifier changed;
  async::Notifier release;

  async::Task<void> reached(std::string id) {
    bool fail = false;
    {
      std::lock_guard lock(mutex);
      if (armed != id) co_return;
      armed.reset();
      fail = std::exchange(fails, false);
      holding = true;
    }
    changed.notify_all();
    co_await release.notified();
    {
      std::lock_guard lock(mutex);
      holding = false;
    }
    if (fail) throw std::runtime_error("failure forced at a seam");
  }
  bool is_holding() {
    std::lock_guard lock(mutex);
    return holding;
  }
};

// The seams: a record write at the store, a prompt at its queue, a launch at
// the live sessions as it enters and as it leaves, its agent's stop, a
// delete before it removes the record, an attach holding the session's output before its
// copy and before its reply.
struct Holds {
  // Spawned commands still running, for wait_spawned.
  std::atomic<int> spawned{0};
  async::Notifier spawns_done;
  Hold write;
  Hold prompt;
  Hold launch;
  Hold leave;
  Hold stop;
  Hold deleting;
  Hold attach;
  Hold reply;
  Hold line;
  Hold answered;
  Hold ending;
  Hold head;

  Hold* named(const std::string& seam) {
    if (seam == "write") return &write;
    if (seam == "prompt") return &prompt;
    if (seam == "launch") return &launch;
    if (seam == "leave") return &leave;
    if (seam == "stop") return &stop;
    if (seam == "delete") return &deleting;
    if (seam == "attach") return &attach;
    if (seam == "reply") return &reply;
    if (seam == "line") return &line;
    if (seam == "answered") return &answered;
    if (seam == "ending") return &ending;
    if (seam == "head") return &head;
    return nullptr;
  }
  void install(session::SessionManager& m) {
    m.records->set_test_hooks({.persist_checked = [this](std::string id) { return write.reached(std::move(id)); }});
    m.test_hooks.prompt_admitted = [this](std::string id) { return prompt.reached(std::move(id)); };
    m.test_hooks.launch_entering = [this](std::string id) { return launch.reached(std::move(id)); };
    m.test_hooks.launch_leaving = [this](std::string id) { return leave.reached(std::move(id)); };
    m.test_hooks.agent_stopping = [this](std::string id) { return stop.reached(std::move(id)); };
    m.test_hooks.record_deleting = [this](std::string id) { return deleting.reached(std::move(id)); };
    m.test_hooks.attach_holding = [this](std::string id) { return attach.reached(std::move(id)); };
    m.test_hooks.attach_replying = [this](std::string id) { return reply.reached(std::move(id)); };
    m.test_hooks.line_carrying = [this](std::string id) { return line.reached(std::move(id)); };
    m.test_hooks.prompt_answered = [this](std::string id) { return answered.reached(std::move(id)); };
    m.test_hooks.session_ending = [this](std::string id) { return ending.reached(std::move(id)); };
    m.test_hooks.line_looking = [this](std::string id) { return head.reached(std::move(id)); };
  }
};

// The live session's history, when it is live.
async::Task<std::shared_ptr<qv::bridge::HistoryLog>> live_history(session::SessionManager& m, const std::string& id) {
  auto guard = co_await m.live_sessions->mutex.lock();
  auto it = m.live_sessions->sessions.find(id);
  co_return it == m.live_sessions->sessions.end() ? nullptr : it->second.history_log;
}

async::Task<bool> is_live(session::SessionManager& m, const std::string& id) {
  auto guard = co_await m.live_sessions->mutex.lock();
  co_return m.live_sessions->sessions.contains(id);
}

// Whether the live session's agent connection has closed (false before it opened).
async::Task<bool> agent_closed(session::SessionManager& m, const std::string& id) {
  session::SharedLocked<std::optional<session::InterruptHandle>> slot;
  {
    auto guard = co_await m.live_sessions->mutex.lock();
    auto it = m.live_sessions->sessions.find(id);
    if (it == m.live_sessions->sessions.end()) co_return false;
    slot = it->second.agent_connection;
  }
  auto guard = co_await slot->mutex.lock();
  co_return slot->value && slot->value->connection && slot->value->connection->is_closed();
}

Json seeded_session(const std::string& id, const std::string& agent_id, const std::string& cwd) {
  return Json{{"id", id},           {"agent_id", agent_id}, {"agent_name", agent_id}, {"cwd", cwd},
              {"created_at", 1000}, {"updated_at", 2000},   {"status", "active"}};
}

// Turns of a user message, two streamed chunks of other kinds (so they do not
// merge) and the turn's end: four events a turn.
std::vector<Json> seeded_history(const std::string& id, int turns, int chunk_bytes) {
  std::vector<Json> events;
  events.reserve(static_cast<std::size_t>(turns) * 4);
  std::string data(static_cast<std::size_t>(chunk_bytes), 'x');
  for (int i = 0; i < turns; ++i) {
    events.push_back(Json{{"t", "user_message"}, {"session_id", id}, {"text", "turn " + std::to_string(i)}});
    events.push_back(Json{{"t", "chunk"}, {"session_id", id}, {"kind", "thought"}, {"data", data}});
    events.push_back(Json{{"t", "chunk"}, {"session_id", id}, {"kind", "text"}, {"data", data}});
    events.push_back(Json{{"t", "turn_done"}, {"session_id", id}, {"started_at", i}, {"finished_at", i + 1},
                          {"duration_ms", 1}});
  }
  return events;
}

async::Task<void> handle(std::shared_ptr<session::SessionManager> manager, outbound::RelayOutbound& sink, Seen& seen,
                         Holds& holds, session::testing::HarnessClients& clients, Json c);

// A spawned command, counted until it has run.
async::Task<void> run_spawned(std::shared_ptr<session::SessionManager> manager, outbound::RelayOutbound& sink,
                              Seen& seen, Holds& holds, session::testing::HarnessClients& clients, Json c) {
  co_await handle(std::move(manager), sink, seen, holds, clients, std::move(c));
  holds.spawned.fetch_sub(1);
  holds.spawns_done.notify_all();
}

async::Task<void> handle(std::shared_ptr<session::SessionManager> manager, outbound::RelayOutbound& sink, Seen& seen,
                         Holds& holds, session::testing::HarnessClients& clients, Json c) {
  session::SessionManager& m = *manager;
  std::string cmd = text(c, "cmd");
  const outbound::ClientConnection client{text(c, "client", "c1")};
  const outbound::Sender from{.connection = client,
                              .device = text(c, "device", outbound::connection_device(client.client_id)),
                              .sent = c.value("sent", std::uint64_t{0})};
  std::string id = text(c, "session_id", "s1");
  Json done{{"harness", cmd}};
  if (session::testing::HarnessClients::handles(cmd)) {
    co_await clients.run(c, done);
  } else if (cmd == "spawn") {
    holds.spawned.fetch_add(1);
    async::spawn(co_await boost::asio::this_coro::executor,
                 run_spawned(manager, sink, seen, holds, clients, c.value("command", Json::object())));
  } else if (cmd == "wait_spawned") {
    for (;;) {
      const std::uint64_t g = holds.spawns_done.generation();
      if (holds.spawned.load() == 0) break;
      co_await holds.spawns_done.notified_since(g);
    }
  } else if (cmd == "start") {
    session::StartOptions options;
    if (auto p = c.find("persist"); p != c.end() && p->is_boolean()) options.persist = p->get<bool>();
    options.launch_mode = opt_text(c, "launch_mode");
    options.initial_model = opt_text(c, "initial_model");
    options.initial_mode_id = opt_text(c, "initial_mode_id");
    if (auto v = c.find("initial_config_values"); v != c.end() && v->is_array()) {
      for (const auto& pair : *v) options.initial_config_values.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    std::string agent = text(c, "agent_id", "agent");
    std::string cwd = text(c, "cwd");
    std::int64_t now = session::now_ms();
    auto result = co_await session::start_session(m, from, id, std::move(agent), std::move(cwd), std::move(options), now);
    if (!result) outbound::send_error_message(sink, client, std::nullopt, result.error());
    done["ok"] = result.has_value();
  } else if (cmd == "prompt") {
    std::vector<qv::protocol::PromptAttachment> attachments;
    std::string prompt_text = text(c, "text");
    std::vector<std::string> images = texts(c, "images");
    co_await session::prompt_session(m, from, id, std::move(prompt_text), std::move(images), std::move(attachments));
  } else if (cmd == "set_mode") {
    session::SessionCommand command(session::command::SetMode{from, text(c, "mode_id")});
    co_await session::send_session_command(m, id, std::move(command));
  } else if (cmd == "set_config_option") {
    session::SessionCommand command(session::command::SetConfigOption{from, text(c, "config_id"), text(c, "value")});
    co_await session::send_session_command(m, id, std::move(command));
  } else if (cmd == "idle_suspend") {
    // As the idle reaper does: straight onto the channel.
    auto guard = co_await m.live_sessions->mutex.lock();
    if (auto it = m.live_sessions->sessions.find(id); it != m.live_sessions->sessions.end()) {
      done["queued"] = it->second.command_sender.send(session::command::IdleSuspend{});
    }
  } else if (cmd == "cancel") {
    bool persist = true;
    if (auto p = c.find("persist"); p != c.end() && p->is_boolean()) persist = p->get<bool>();
    co_await session::cancel_live_session(m, id, persist);
  } else if (cmd == "delete") {
    co_await session::delete_live_session(m, id);
  } else if (cmd == "interrupt") {
    co_await session::interrupt_turn(m, from, id);
  } else if (cmd == "reject") {
    co_await session::reject_changes(m, from, id);
  } else if (cmd == "attach") {
    std::optional<std::uint32_t> thinning;
    if (auto v = c.find("history_thinning_version"); v != c.end() && v->is_number_unsigned()) {
      thinning = v->get<std::uint32_t>();
    }
    co_await session::attach_session(m, from, id, c.value("supports_binary_history", false), thinning);
  } else if (cmd == "load_history") {
    co_await session::load_session_history(m, client, id, c.value("before", std::uint64_t{0}));
  } else if (cmd == "turn_detail") {
    co_await session::load_turn_detail(m, client, id, text(c, "request_id", "r1"),
                                       c.value("turn_start_index", std::uint64_t{0}));
  } else if (cmd == "session_turn") {
    co_await session::load_session_turn(m, client, id, c.value("event_index", std::uint64_t{0}));
  } else if (cmd == "seed") {
    co_await m.records->persist_session_record(seeded_session(id, text(c, "agent_id", "agent"), text(c, "cwd")),
                                               seeded_history(id, c.value("turns", 1), c.value("chunk_bytes", 16)),
                                               opt_text(c, "acp_session_id"));
  } else if (cmd == "record") {
    // An event of the session recorded and sent as the driver records its own.
    if (auto log = co_await live_history(m, id)) {
      std::atomic<std::uint64_t> last_activity{0};
      Json event{{"t", text(c, "t", "plan")}, {"session_id", id}, {"entries", Json::array()}};
      co_await qv::bridge::record_and_send_event(std::move(event), sink, *log, last_activity);
      done["recorded"] = true;
    }
  } else if (cmd == "wait_output_wanted") {
    // Until a task waits for the session's output, or a message of type `t`
    // went out (then nothing waited). Bounded: 3000 looks, 10 ms apart.
    bool wanted = false;
    for (int i = 0; i < 3000 && !wanted; ++i) {
      if (auto log = co_await live_history(m, id)) wanted = log->pending_chunk()->mutex.has_waiters();
      if (wanted || seen.count(text(c, "t")) > 0) break;
      co_await async::sleep_for(std::chrono::milliseconds(10));
    }
    done["wanted"] = wanted;
  } else if (cmd == "permissions") {
    // The registry as a client would find it: the open question of the session.
    auto open = m.pending_permissions->message_for_session(id);
    done["open"] = open ? *open : Json(nullptr);
    done["count"] = m.pending_permissions->size();
  } else if (cmd == "answer_permission") {
    qv::bridge::PermissionAnswer answer{opt_text(c, "option_id"), std::nullopt};
    if (auto a = c.find("allow"); a != c.end() && a->is_boolean()) answer.allow = a->get<bool>();
    std::string request_id = text(c, "request_id");
    if (request_id.empty()) {
      std::lock_guard lock(seen.mutex);
      request_id = seen.last_request_id;
    }
    done["known"] = qv::bridge::answer_permission_request(*m.pending_permissions, request_id, answer);
    done["request_id"] = request_id;
  } else if (cmd == "drain") {
    co_await session::drain_sessions_on_shutdown(m);
  } else if (cmd == "begin_shutdown") {
    // A stop's first step alone, so a test can hold a session across it.
    m.agent_groups->begin_shutdown();
  } else if (cmd == "wait") {
    int count = c.value("count", 1);
    if (auto bound = c.find("ms"); bound != c.end() && bound->is_number_unsigned()) {
      done["reached"] = co_await async::with_timeout(std::chrono::milliseconds(bound->get<std::uint64_t>()),
                                                     wait_for(seen, text(c, "t"), count));
    } else {
      co_await wait_for(seen, text(c, "t"), count);
    }
  } else if (cmd == "hold" || cmd == "hold_writes") {
    if (Hold* hold = holds.named(cmd == "hold" ? text(c, "seam") : "write")) {
      holds.install(m);
      std::lock_guard lock(hold->mutex);
      hold->armed = id;
      hold->fails = c.value("throw", false);
    }
  } else if (cmd == "wait_held") {
    if (Hold* hold = holds.named(text(c, "seam", "write"))) {
      for (;;) {
        const std::uint64_t g = hold->changed.generation();
        if (hold->is_holding()) break;
        co_await hold->changed.notified_since(g);
      }
    }
  } else if (cmd == "release" || cmd == "release_writes") {
    if (Hold* hold = holds.named(cmd == "release" ? text(c, "seam") : "write")) hold->release.notify_one();
  } else if (cmd == "signal_agent") {
    pid_t pid = 0;
    std::ifstream(text(c, "path")) >> pid;
    done["sent"] = pid > 0 && ::kill(pid, c.value("signal", SIGKILL)) == 0;
  } else if (cmd == "wait_tasks") {
    // Bounded: 3000 looks, 10 ms apart.
    const std::size_t count = c.value("count", std::size_t{0});
    std::size_t running = m.agent_groups->tasks();
    for (int i = 0; i < 3000 && running > count; ++i) {
      co_await async::sleep_for(std::chrono::milliseconds(10));
      running = m.agent_groups->tasks();
    }
    done["tasks"] = running;
  } else if (cmd == "wait_closed") {
    // Bounded: 3000 looks, 10 ms apart.
    bool closed = false;
    for (int i = 0; i < 3000 && !closed; ++i) {
      closed = co_await agent_closed(m, id);
      if (!closed) co_await async::sleep_for(std::chrono::milliseconds(10));
    }
    done["closed"] = closed;
  } else if (cmd == "wait_gone") {
    // Bounded: 3000 looks, 10 ms apart.
    bool gone = false;
    for (int i = 0; i < 3000 && !gone; ++i) {
      gone = !(co_await is_live(m, id));
      if (!gone) co_await async::sleep_for(std::chrono::milliseconds(10));
    }
    done["gone"] = gone;
  } else if (cmd == "wait_stored") {
    // Bounded: 3000 looks, 10 ms apart.
    const std::uint64_t count = c.value("count", std::uint64_t{1});
    std::uint64_t stored = 0;
    for (int i = 0; i < 3000; ++i) {
      stored = m.records->persisted_events(id);
      if (stored >= count) break;
      co_await async::sleep_for(std::chrono::milliseconds(10));
    }
    done["stored"] = stored;
  } else if (cmd == "wait_record_gone") {
    // Bounded: 3000 looks, 10 ms apart.
    const std::filesystem::path dir = m.records->sessions_dir();
    bool gone = false;
    for (int i = 0; i < 3000 && !gone; ++i) {
      gone = !std::filesystem::exists(dir / ("meta-" + id + ".json")) &&
             !std::filesystem::exists(dir / ("log-" + id + ".jsonl"));
      if (!gone) co_await async::sleep_for(std::chrono::milliseconds(10));
    }
    done["gone"] = gone;
  } else if (cmd == "wall_file" || cmd == "unwall_file") {
    const std::filesystem::path path = text(c, "path");
    const std::filesystem::path aside = path.string() + ".aside";
    std::error_code ec;
    if (cmd == "wall_file") {
      std::filesystem::rename(path, aside, ec);
      std::filesystem::create_directories(path / "wall", ec);
    } else {
      std::filesystem::remove_all(path, ec);
      std::filesystem::rename(aside, path, ec);
    }
    done["ok"] = !ec;
  } else if (cmd == "wait_file") {
    // Bounded: 3000 looks, 10 ms apart.
    bool exists = false;
    for (int i = 0; i < 3000 && !exists; ++i) {
      exists = std::filesystem::exists(text(c, "path"));
      if (!exists) co_await async::sleep_for(std::chrono::milliseconds(10));
    }
    done["exists"] = exists;
  } else if (cmd == "wait_dropped") {
    // Bounded: 3000 looks, 10 ms apart.
    bool held = true;
    for (int i = 0; i < 3000 && held; ++i) {
      held = m.records->holds_events(id);
      if (held) co_await async::sleep_for(std::chrono::milliseconds(10));
    }
    done["dropped"] = !held;
  } else if (cmd == "wait_lock_waiters") {
    // Bounded: 3000 looks, 10 ms apart.
    bool waiting = false;
    for (int i = 0; i < 3000 && !waiting; ++i) {
      waiting = m.live_sessions->mutex.has_waiters();
      if (!waiting) co_await async::sleep_for(std::chrono::milliseconds(10));
    }
    done["waiting"] = waiting;
  } else if (cmd == "wait_no_line") {
    // Bounded: 3000 looks, 10 ms apart.
    bool none = false;
    for (int i = 0; i < 3000 && !none; ++i) {
      {
        auto guard = co_await m.live_sessions->mutex.lock();
        none = !m.live_sessions->lines.contains(id);
      }
      if (!none) co_await async::sleep_for(std::chrono::milliseconds(10));
    }
    done["none"] = none;
  } else if (cmd == "launching") {
    auto guard = co_await m.live_sessions->mutex.lock();
    done["launch"] = m.live_sessions->launches.contains(id);
  } else if (cmd == "waiting_bounds") {
    done["session_messages"] = m.waiting->session_messages(id);
    done["device_bytes"] = m.waiting->device_bytes(from.device);
    auto guard = co_await m.live_sessions->mutex.lock();
    auto line = m.live_sessions->lines.find(id);
    done["line"] = line == m.live_sessions->lines.end() ? 0 : line->second->waiting.size();
  } else if (cmd == "read_file") {
    std::ifstream in(text(c, "path"), std::ios::binary);
    if (in) done["text"] = std::string(std::istreambuf_iterator<char>(in), {});
  } else if (cmd == "crash") {
    // What went out so far is on standard output already.
    std::fflush(stdout);
    ::raise(SIGKILL);
  } else if (cmd == "sleep") {
    co_await async::sleep_for(std::chrono::milliseconds(c.value("ms", 10)));
  } else if (cmd == "write_file") {
    std::ofstream(text(c, "path"), std::ios::binary | std::ios::trunc) << text(c, "text");
  }
  // What the file `read` holds once the command has run.
  if (std::optional<std::string> path = opt_text(c, "read")) {
    std::ifstream in(*path, std::ios::binary);
    if (in) done["read"] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  ack(sink, std::move(done));
}

async::Task<void> wait_done(async::OneShotReceiver<bool> done) { co_await done.recv(); }

}  // namespace

int main() {
  qv::core::log::init_logging();
  std::int64_t idle_ms = static_cast<std::int64_t>(qv::core::env_number<std::uint64_t>("QV_HARNESS_IDLE_MS", 0));
  Seen seen;
  Holds holds;
  int code = 0;
  // Stamps each command as it is read, as the daemon stamps each frame.
  std::uint64_t stamp = 0;
  {
    async::Runtime rt;
    auto sink = std::make_shared<outbound::RelayOutbound>();
    auto [tx, rx] = async::make_channel<outbound::WsMessage>();
    outbound::replug_relay_outbound(*sink, std::move(tx));
    auto [done_tx, done_rx] = async::make_oneshot<bool>();
    rt.spawn(print_loop(std::move(rx), seen, std::move(done_tx)));
    auto manager = session::new_session_manager(sink, idle_ms, rt.executor());
    session::testing::HarnessClients clients(sink, manager, rt.executor());

    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      auto command = qv::json::parse(line);
      if (!command || !command->is_object()) {
        code = 2;
        continue;
      }
      ++stamp;
      for (Json* stamped : {&*command, command->contains("command") ? &(*command)["command"] : nullptr}) {
        if (stamped && stamped->is_object() && !stamped->contains("sent")) (*stamped)["sent"] = stamp;
      }
      if ((*command)["cmd"] == "restart") {
        // As a daemon stop and start: nothing survives but the files.
        rt.block_on(session::drain_sessions_on_shutdown(*manager));
        manager.reset();
        manager = session::new_session_manager(sink, idle_ms, rt.executor());
        ack(*sink, Json{{"harness", "restart"}});
        continue;
      }
      rt.block_on(handle(manager, *sink, seen, holds, clients, std::move(*command)));
    }
    rt.block_on(session::drain_sessions_on_shutdown(*manager));
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    ack(*sink, Json{{"harness", "exit"}, {"max_rss_kb", usage.ru_maxrss}});
    outbound::unplug_relay_outbound(*sink);
    rt.block_on(wait_done(std::move(done_rx)));
  }
  return code;
}
