// Runs the session manager in-process for tests: reads one JSON command per
// line on standard input and writes every outbound envelope, and an
// acknowledgement of each command, as one compact JSON line on standard output.
//
// Commands ("cmd"): start, prompt, set_mode, set_config_option, idle_suspend,
// cancel, attach, drain, wait (until `count` messages of type `t` went out),
// wait_gone (until the session is no longer live), sleep, write_file.
// Environment: QV_HARNESS_IDLE_MS, the configured idle-suspend time (default 0).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "async/channel.h"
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
#include "session/session_commands.h"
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
  async::Notifier changed;

  int count(const std::string& t) {
    std::lock_guard lock(mutex);
    return counts[t];
  }
};

async::Task<void> print_loop(async::Receiver<outbound::WsMessage> rx, Seen& seen,
                             async::OneShotSender<bool> done) {
  while (auto message = co_await rx.recv()) {
    std::fwrite(message->data.data(), 1, message->data.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    auto parsed = qv::json::parse(message->data);
    if (parsed && parsed->is_object()) {
      auto payload = parsed->find("payload");
      if (payload != parsed->end() && payload->is_object() && payload->contains("t") && (*payload)["t"].is_string()) {
        std::lock_guard lock(seen.mutex);
        ++seen.counts[(*payload)["t"].get<std::string>()];
      }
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

async::Task<bool> is_live(session::SessionManager& m, const std::string& id) {
  auto guard = co_await m.live_sessions->mutex.lock();
  co_return m.live_sessions->sessions.contains(id);
}

async::Task<void> handle(session::SessionManager& m, outbound::RelayOutbound& sink, Seen& seen, Json c) {
  std::string cmd = text(c, "cmd");
  std::string client = text(c, "client", "c1");
  std::string id = text(c, "session_id", "s1");
  Json done{{"harness", cmd}};
  if (cmd == "start") {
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
    auto result = co_await session::start_session(m, client, id, std::move(agent), std::move(cwd), std::move(options), now);
    if (!result) outbound::send_error_message(sink, client, std::nullopt, result.error());
    done["ok"] = result.has_value();
  } else if (cmd == "prompt") {
    std::vector<qv::protocol::PromptAttachment> attachments;
    std::string prompt_text = text(c, "text");
    std::vector<std::string> images = texts(c, "images");
    co_await session::prompt_session(m, client, id, std::move(prompt_text), std::move(images), std::move(attachments));
  } else if (cmd == "set_mode") {
    session::SessionCommand command(session::command::SetMode{client, text(c, "mode_id")});
    co_await session::send_session_command(m, client, id, std::move(command));
  } else if (cmd == "set_config_option") {
    session::SessionCommand command(session::command::SetConfigOption{client, text(c, "config_id"), text(c, "value")});
    co_await session::send_session_command(m, client, id, std::move(command));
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
  } else if (cmd == "attach") {
    auto guard = co_await m.live_sessions->mutex.lock();
    if (auto it = m.live_sessions->sessions.find(id); it != m.live_sessions->sessions.end()) {
      auto target = co_await it->second.reply_target->mutex.lock();
      it->second.reply_target->value = client;
    }
  } else if (cmd == "drain") {
    co_await session::drain_sessions_on_shutdown(m);
  } else if (cmd == "wait") {
    int count = c.value("count", 1);
    co_await wait_for(seen, text(c, "t"), count);
  } else if (cmd == "wait_gone") {
    // Bounded: 3000 looks, 10 ms apart.
    bool gone = false;
    for (int i = 0; i < 3000 && !gone; ++i) {
      gone = !(co_await is_live(m, id));
      if (!gone) co_await async::sleep_for(std::chrono::milliseconds(10));
    }
    done["gone"] = gone;
  } else if (cmd == "sleep") {
    co_await async::sleep_for(std::chrono::milliseconds(c.value("ms", 10)));
  } else if (cmd == "write_file") {
    std::ofstream(text(c, "path"), std::ios::binary | std::ios::trunc) << text(c, "text");
  }
  ack(sink, std::move(done));
}

async::Task<void> wait_done(async::OneShotReceiver<bool> done) { co_await done.recv(); }

}  // namespace

int main() {
  qv::core::log::init_logging();
  std::int64_t idle_ms = static_cast<std::int64_t>(qv::core::env_number<std::uint64_t>("QV_HARNESS_IDLE_MS", 0));
  Seen seen;
  int code = 0;
  {
    async::Runtime rt;
    auto sink = std::make_shared<outbound::RelayOutbound>();
    auto [tx, rx] = async::make_channel<outbound::WsMessage>();
    outbound::replug_relay_outbound(*sink, std::move(tx));
    auto [done_tx, done_rx] = async::make_oneshot<bool>();
    rt.spawn(print_loop(std::move(rx), seen, std::move(done_tx)));
    auto manager = session::new_session_manager(sink, idle_ms, rt.executor());

    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      auto command = qv::json::parse(line);
      if (!command || !command->is_object()) {
        code = 2;
        continue;
      }
      rt.block_on(handle(*manager, *sink, seen, std::move(*command)));
    }
    rt.block_on(session::drain_sessions_on_shutdown(*manager));
    ack(*sink, Json{{"harness", "exit"}});
    outbound::unplug_relay_outbound(*sink);
    rt.block_on(wait_done(std::move(done_rx)));
  }
  return code;
}
