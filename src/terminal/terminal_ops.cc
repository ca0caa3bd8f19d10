#include "terminal/terminal_ops.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "core/bytes.h"
#include "core/log.h"
#include "outbound/daemon_message.h"
#include "terminal/output_ring.h"
#include "terminal/shutdown.h"
#include "terminal/terminal_messages.h"

namespace qv::terminal {
namespace {

std::uint16_t at_least_one(std::uint16_t v) { return std::max<std::uint16_t>(v, 1); }

// Queues one block for the writer; dropped when the writer has ended.
async::Task<void> queue_input(TerminalManager& manager, const std::string& session_id, std::string block) {
  auto guard = co_await manager.registry->mutex.lock();
  auto it = manager.registry->map.find(session_id);
  if (it != manager.registry->map.end()) it->second.input.send(std::move(block));
}

}  // namespace

void attach_client_after_reply(TerminalManager& manager, const std::string& session_id, TerminalSession& session,
                               const outbound::ClientConnection& client,
                               const std::function<json::Json(const TerminalInfo&)>& reply) {
  TerminalInfo info = snapshot_terminal_info(session);
  info.attached = true;
  outbound::send_daemon_message(*manager.sink, client, reply(info));
  if (manager.tunables.hooks.between_reply_and_attach) manager.tunables.hooks.between_reply_and_attach(session_id);
  session.attach_slot->with([&](outbound::ClientConnection& slot) { slot = client; });
  session.attached->store(true);
}

async::Task<void> attach_terminal(TerminalManager& manager, outbound::ClientConnection client, std::string session_id,
                                  std::optional<std::uint64_t> from_seq, std::optional<std::uint16_t> cols,
                                  std::optional<std::uint16_t> rows) {
  Replay replay;
  TerminalState state;
  {
    auto guard = co_await manager.registry->mutex.lock();
    auto it = manager.registry->map.find(session_id);
    if (it == manager.registry->map.end()) {
      send_terminal_error(*manager.sink, client, session_id, "terminal_not_found", "no such terminal session");
      co_return;
    }
    TerminalSession& session = it->second;
    if (cols && rows) {
      const std::uint16_t c = at_least_one(*cols);
      const std::uint16_t r = at_least_one(*rows);
      session.master->resize(r, c);  // a failure, or a closed pty, changes nothing else
      session.state->with([&](TerminalState& s) {
        s.cols = c;
        s.rows = r;
      });
    }
    attach_client_after_reply(manager, session_id, session, client, [&](const TerminalInfo& info) {
      return attach_started_json(session_id, info, from_seq);
    });
    // Both read once the slot names the client: what the pump keeps from here
    // on, an exit included, goes to the client live.
    replay = session.ring->with([&](const OutputRing& ring) { return replay_terminal_output(ring, from_seq.value_or(0)); });
    state = session.state->with([](const TerminalState& s) { return s; });
  }
  auto& sink = *manager.sink;
  std::optional<std::uint64_t> gap = replay.gap_start;
  for (const auto& chunk : replay.chunks) {
    outbound::send_daemon_message(sink, client,
                                  terminal_output_json(session_id, chunk.seq, chunk.bytes, std::exchange(gap, {})));
  }
  if (state.status == TerminalStatus::Exited || state.status == TerminalStatus::Failed) {
    outbound::send_daemon_message(sink, client, already_exited_json(session_id, state.exit_code));
  }
}

async::Task<void> write_terminal_input(TerminalManager& manager, std::string session_id, std::string data) {
  auto bytes = core::base64_decode(data);
  if (!bytes) co_return;
  co_await queue_input(manager, session_id, core::to_string(*bytes));
}

async::Task<void> interrupt_terminal(TerminalManager& manager, std::string session_id) {
  co_await queue_input(manager, session_id, std::string(1, '\x03'));
}

async::Task<void> resize_terminal(TerminalManager& manager, std::string session_id, std::uint16_t cols,
                                  std::uint16_t rows) {
  const std::uint16_t c = at_least_one(cols);
  const std::uint16_t r = at_least_one(rows);
  auto guard = co_await manager.registry->mutex.lock();
  auto it = manager.registry->map.find(session_id);
  if (it == manager.registry->map.end()) co_return;
  it->second.master->resize(r, c);
  const std::int64_t now = wall_now_ms(manager.tunables);
  it->second.state->with([&](TerminalState& s) {
    s.cols = c;
    s.rows = r;
    s.updated_at = now;
  });
}

async::Task<void> send_terminal_list(TerminalManager& manager, outbound::ClientConnection client) {
  std::vector<TerminalInfo> list;
  {
    auto guard = co_await manager.registry->mutex.lock();
    list = list_terminal_infos(manager.registry->map);
  }
  outbound::send_daemon_message(*manager.sink, client, terminal_sessions_json(list));
}

async::Task<void> stop_terminal(TerminalManager& manager, outbound::ClientConnection client, std::string session_id) {
  std::optional<TerminalSession> removed;
  {
    auto guard = co_await manager.registry->mutex.lock();
    auto it = manager.registry->map.find(session_id);
    if (it == manager.registry->map.end()) co_return;
    removed.emplace(std::move(it->second));
    manager.registry->map.erase(it);
  }
  co_await shutdown_terminal_session(std::move(*removed), manager.tunables.join_limit);
  outbound::send_daemon_message(*manager.sink, client, terminal_stopped_json(session_id));
  core::log::info(kLogTarget, "terminal stopped", {{"session_id", session_id}});
}

async::Task<void> detach_terminal_client(TerminalManager& manager, std::string client_id) {
  auto guard = co_await manager.registry->mutex.lock();
  const std::int64_t now = wall_now_ms(manager.tunables);
  for (auto& [id, session] : manager.registry->map) {
    const bool mine =
        session.attach_slot->with([&](const outbound::ClientConnection& slot) { return slot.client_id == client_id; });
    if (!mine) continue;
    session.attached->store(false);
    session.state->with([&](TerminalState& s) { s.updated_at = now; });
  }
}

async::Task<void> detach_all_terminal_clients(TerminalManager& manager) {
  auto guard = co_await manager.registry->mutex.lock();
  const std::int64_t now = wall_now_ms(manager.tunables);
  for (auto& [id, session] : manager.registry->map) {
    if (!session.attached->exchange(false)) continue;
    session.state->with([&](TerminalState& s) { s.updated_at = now; });
  }
}

async::Task<std::vector<std::string>> attached_terminal_clients(TerminalManager& manager) {
  std::vector<std::string> clients;
  auto guard = co_await manager.registry->mutex.lock();
  for (auto& [id, session] : manager.registry->map) {
    if (!session.attached->load()) continue;
    clients.push_back(session.attach_slot->with([](const outbound::ClientConnection& slot) { return slot.client_id; }));
  }
  co_return clients;
}

async::Task<std::optional<std::string>> lookup_terminal_cwd(TerminalManager& manager, std::string session_id) {
  auto guard = co_await manager.registry->mutex.lock();
  auto it = manager.registry->map.find(session_id);
  if (it == manager.registry->map.end()) co_return std::nullopt;
  co_return it->second.state->with([](const TerminalState& s) { return s.cwd; });
}

}  // namespace qv::terminal
