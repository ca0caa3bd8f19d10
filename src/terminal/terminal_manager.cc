#include "terminal/terminal_manager.h"

#include "terminal/shutdown.h"

namespace qv::terminal {

std::shared_ptr<TerminalManager> new_terminal_manager(std::shared_ptr<outbound::RelayOutbound> sink,
                                                      std::int64_t detached_ttl_ms, TerminalManagerOptions options) {
  auto manager = std::make_shared<TerminalManager>();
  manager->sink = std::move(sink);
  manager->registry = std::make_shared<TerminalRegistry>();
  manager->data_dir = std::move(options.data_dir);
  manager->tunables = std::move(options.tunables);
  if (options.executor) {
    manager->io_thread = std::make_unique<async::IoThread>();
    TaskHandle reaper = make_task_handle(*options.executor);
    spawn_abortable(reaper, reap_terminals(manager->registry, detached_ttl_ms, manager->tunables));
    manager->reaper = reaper;
  }
  return manager;
}

}  // namespace qv::terminal
