#include "terminal/terminal_start.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <utility>

#include "acp/spawn_command.h"
#include "async/strand_base.h"
#include "core/log.h"
#include "core/uuid.h"
#include "outbound/daemon_message.h"
#include "platform/pty.h"
#include "proc/spawn.h"
#include "terminal/command_resolution.h"
#include "terminal/output_pump.h"
#include "terminal/pty_io.h"
#include "terminal/recent_launches.h"
#include "terminal/shutdown.h"
#include "terminal/terminal_messages.h"
#include "terminal/terminal_ops.h"

namespace qv::terminal {
namespace {

namespace asio = boost::asio;

constexpr std::uint16_t kDefaultCols = 80;
constexpr std::uint16_t kDefaultRows = 24;

// Terminal tasks get strands of their own, never the starting client's strand.
asio::any_io_executor base_executor(const TerminalManager& manager, asio::any_io_executor current) {
  if (manager.io_thread) return manager.io_thread->executor();
  return async::strand_base(std::move(current));
}

// Answers a start of an existing id and makes the client the terminal's
// attached client; with the registry lock held.
void reacknowledge(TerminalManager& manager, const std::string& id, TerminalSession& session,
                   const outbound::ClientConnection& client) {
  attach_client_after_reply(manager, id, session, client,
                            [&](const TerminalInfo& info) { return terminal_started_json(id, info); });
}

void log_reacknowledged(const std::string& id) {
  core::log::warn(kLogTarget, "terminal_start for existing session; re-acked", {{"session_id", id}});
}

std::string too_many_message(const TerminalManager& manager) {
  return "max " + std::to_string(manager.tunables.max_live) + " concurrent terminals reached";
}

// Names the command line and the folder, and ends with the system's error
// text and number, so a missing program reads "... (os error 2)".
std::string spawn_error_text(const proc::Error& error, const std::vector<std::string>& argv, const std::string& cwd) {
  std::string line;
  for (const auto& word : argv) line += (line.empty() ? "" : " ") + word;
  const std::string reason = error.sys_errno() != 0 ? platform::os_error_text(error.sys_errno()) : error.message();
  return "failed to spawn " + line + " in " + cwd + ": " + reason;
}

proc::Environment child_environment() {
  proc::Environment env = proc::Environment::current();
  env.set("TERM", "xterm-256color");
  env.set("COLORTERM", "truecolor");
  return env;
}

}  // namespace

async::Task<void> start_terminal(TerminalManager& manager, TerminalStartRequest request,
                                 outbound::ClientConnection client) {
  const std::string id = request.session_id ? *request.session_id : core::new_uuid_v4();
  const TerminalTunables& tunables = manager.tunables;
  auto fail = [&](std::string_view code, std::string_view message) {
    send_terminal_error(*manager.sink, client, id, code, message);
  };

  {
    auto guard = co_await manager.registry->mutex.lock();
    auto it = manager.registry->map.find(id);
    if (it != manager.registry->map.end()) {
      reacknowledge(manager, id, it->second, client);
      guard.unlock();
      log_reacknowledged(id);
      co_return;
    }
  }
  std::size_t live = 0;
  {
    auto guard = co_await manager.registry->mutex.lock();
    live = count_live_terminals(manager.registry->map);
  }
  if (live >= tunables.max_live) co_return fail("too_many_sessions", too_many_message(manager));

  auto cwd = validate_terminal_cwd(request.cwd);
  if (!cwd) co_return fail("invalid_cwd", cwd.error());
  auto resolved = resolve_terminal_command(request.command, request.args);
  if (!resolved) co_return fail("spawn_failed", resolved.error());
  std::vector<std::string> words{resolved->program};
  words.insert(words.end(), resolved->args.begin(), resolved->args.end());
  const acp::SpawnCommand program = acp::resolve_spawn_command(words);

  const std::uint16_t cols = request.cols ? std::max<std::uint16_t>(*request.cols, 1) : kDefaultCols;
  const std::uint16_t rows = request.rows ? std::max<std::uint16_t>(*request.rows, 1) : kDefaultRows;
  auto pty = platform::open_pty(rows, cols);
  if (!pty) co_return fail("internal_error", "openpty failed: " + pty.error());

  proc::Command command;
  command.argv.push_back(program.program);
  command.argv.insert(command.argv.end(), program.args.begin(), program.args.end());
  command.cwd = *cwd;
  command.env = child_environment();
  command.terminal = pty->slave.get();
  auto spawned = proc::spawn_process(command);
  if (!spawned) {
    const std::string text = spawn_error_text(spawned.error(), command.argv, *cwd);
    co_return fail(is_command_not_found_text(text) ? "command_not_found" : "spawn_failed", text);
  }
  // Only the child holds the other side now, so the output ends with it.
  pty->slave.reset();
  auto child = std::make_shared<TerminalChild>(spawned->pid);

  const asio::any_io_executor ex = base_executor(manager, co_await asio::this_coro::executor);
  std::shared_ptr<PtyMaster> master;
  try {
    master = std::make_shared<PtyMaster>(ex, std::move(pty->master));
  } catch (const std::exception& e) {
    child->kill_session();
    co_return fail("internal_error", std::string("pty reader failed: ") + e.what());
  }

  const std::int64_t created_at = wall_now_ms(tunables);
  TerminalState initial;
  initial.id = id;
  initial.title = resolved->title;
  initial.cwd = *cwd;
  initial.command = request.command;
  initial.source = request.source.value_or(TerminalSource::Manual);
  initial.created_at = created_at;
  initial.updated_at = wall_now_ms(tunables);
  initial.status = TerminalStatus::Running;
  initial.attached = true;
  initial.host_os = "linux";
  initial.cols = cols;
  initial.rows = rows;

  TerminalSession session;
  session.state = core::make_guarded(std::move(initial));
  session.master = master;
  session.killer = child;
  session.attach_slot = core::make_guarded(client);
  session.attached = std::make_shared<std::atomic<bool>>(true);
  session.ring = core::make_guarded(OutputRing{});
  // The pump shares the pty's strand: output moves from reader to pump
  // without waking another thread.
  session.pump = make_task_handle(master->strand());
  auto [io_tasks, token] = TaskGroup::make();
  session.io_tasks = std::move(io_tasks);
  auto [output_tx, output_rx] = async::make_channel<PtyEvent>();
  auto [input_tx, input_rx] = async::make_channel<std::string>();
  auto [exit_tx, exit_rx] = async::make_oneshot<PtyExit>();
  auto [announce, announced] = async::make_oneshot<bool>();
  auto backlog = std::make_shared<OutputBacklog>();
  session.input = std::move(input_tx);

  auto before_task = [&](std::string_view task) {
    if (tunables.hooks.before_task) tunables.hooks.before_task(task);
  };
  try {
    before_task("reader");
    asio::co_spawn(master->strand(), read_pty_output(master, output_tx, backlog, std::move(exit_rx), token),
                   asio::detached);
    before_task("waiter");
    asio::co_spawn(master->strand(), wait_terminal_child(child, master, std::move(exit_tx), token), asio::detached);
    before_task("writer");
    asio::co_spawn(master->strand(), write_pty_input(master, std::move(input_rx), token), asio::detached);
    before_task("pump");
    spawn_abortable(session.pump,
                    pump_terminal_output(OutputPump{id, manager.sink, session.attach_slot, session.attached,
                                                    session.ring, 0, session.state, std::move(output_rx), tunables,
                                                    session.pump.abort_flag(), std::move(announced), backlog}));
  } catch (const std::exception& e) {
    // What did start ends by itself once the child is gone and the pty closed.
    child->kill_session();
    master->close_soon();
    session.pump.abort();
    co_return fail("internal_error", std::string("terminal task failed to start: ") + e.what());
  }
  // The reader now holds the only output sender, the tasks the only tokens.
  output_tx.close();
  token.close();

  auto state = session.state;
  auto attached = session.attached;
  if (tunables.hooks.before_register) co_await tunables.hooks.before_register(id);
  // Another start may have registered the id or filled the limit since the
  // checks above; the loser shuts its own terminal down.
  enum class Outcome { registered, same_id, over_limit } outcome = Outcome::registered;
  {
    auto guard = co_await manager.registry->mutex.lock();
    auto& map = manager.registry->map;
    if (auto it = map.find(id); it != map.end()) {
      outcome = Outcome::same_id;
      reacknowledge(manager, id, it->second, client);
    } else if (count_live_terminals(map) >= tunables.max_live) {
      outcome = Outcome::over_limit;
    } else {
      map.emplace(id, std::move(session));
    }
  }
  if (outcome != Outcome::registered) {
    co_await shutdown_terminal_session(std::move(session), tunables.join_limit);
    if (outcome == Outcome::same_id) co_return log_reacknowledged(id);
    co_return fail("too_many_sessions", too_many_message(manager));
  }

  record_recent_terminal_launch(manager.data_dir, request.command, request.args, resolved->title,
                                wall_now_ms(tunables));
  outbound::send_daemon_message(*manager.sink, client,
                                terminal_started_json(id, snapshot_terminal_info(*state, *attached)));
  announce.send(true);
  core::log::info(kLogTarget, "terminal started", {{"session_id", id}, {"cols", cols}, {"rows", rows}});
}

}  // namespace qv::terminal
