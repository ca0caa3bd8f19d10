// The terminals of one daemon run: the registry of terminals, the launch
// cache and the reaper. Built once by the daemon set-up and shared with the
// client message handlers and the shutdown.
//
//   auto terminals = new_terminal_manager(sink, detached_ttl_ms,
//                                         {.data_dir = cli::config_dir(), .executor = rt.executor()});
//   ...
//   co_await detach_terminal_client(*terminals, client_id);   // a client's connection ended
//   co_await shutdown_all_terminals(*terminals);              // after the session drain
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/asio.h"
#include "async/io_thread.h"
#include "outbound/relay_outbound.h"
#include "terminal/launch_cache.h"
#include "terminal/task_handle.h"
#include "terminal/terminal_registry.h"
#include "terminal/tunables.h"

namespace qv::terminal {

namespace asio = boost::asio;

struct TerminalManager {
  // Runs every terminal's reader, writer, waiter and output pump: a pty read
  // is a few KiB, and handing each one between the runtime's threads cost
  // more than the read. First, so it stops after everything below is gone.
  std::unique_ptr<async::IoThread> io_thread;  // absent when no runtime was given
  std::shared_ptr<outbound::RelayOutbound> sink;
  std::shared_ptr<TerminalRegistry> registry;
  LaunchCache launch_cache;
  std::optional<TaskHandle> reaper;  // absent when no runtime was given
  // Where preferences.json (the recent launches) lives; its current folder
  // when absent.
  std::optional<std::filesystem::path> data_dir;
  TerminalTunables tunables;
};

struct TerminalManagerOptions {
  // The daemon's data directory (config_dir()).
  std::optional<std::filesystem::path> data_dir;
  // The run's runtime; without one no reaper runs, and terminal tasks run on
  // the runtime of the task that starts them.
  std::optional<asio::any_io_executor> executor;
  TerminalTunables tunables = {};
};

// detached_ttl_ms: how long a terminal whose client went away keeps running.
std::shared_ptr<TerminalManager> new_terminal_manager(std::shared_ptr<outbound::RelayOutbound> sink,
                                                      std::int64_t detached_ttl_ms, TerminalManagerOptions options);

// A client's connection ended: the terminals attached to it stay, detached,
// and their detached time-to-live starts now.
async::Task<void> detach_terminal_client(TerminalManager& manager, std::string client_id);

// Every client's connection ended at once (the relay connection that carried
// them): every attached terminal is detached, its time-to-live starting now.
// Terminals already detached keep the time they were detached at.
async::Task<void> detach_all_terminal_clients(TerminalManager& manager);

// The clients attached to a terminal now: whom terminal output goes to.
async::Task<std::vector<std::string>> attached_terminal_clients(TerminalManager& manager);

// The last step of an orderly stop: aborts the reaper, takes every terminal
// out and shuts each one down. Tells no client.
async::Task<void> shutdown_all_terminals(TerminalManager& manager);

}  // namespace qv::terminal
