// A started agent: the child process with its protocol connection over
// standard input and output, and its standard error drained as it comes, so
// a chatty agent never blocks on a full pipe.
#pragma once

#include <expected>
#include <memory>

#include "acp/command_text.h"
#include "acp/connection.h"
#include "acp/rpc_error.h"
#include "async/asio.h"
#include "proc/command.h"

namespace qv::acp {

enum class StderrSink { forward, discard };

// The probe's form of an agent command: started in this process's folder,
// with this process's environment plus the command's variables.
proc::Command probe_agent_command(const AgentServerCommand& command);

class AgentProcess {
 public:
  // A program that cannot be started is an internal error whose data is the
  // system's reason.
  static std::expected<std::unique_ptr<AgentProcess>, RpcError> start(asio::any_io_executor ex,
                                                                       const proc::Command& command,
                                                                       StderrSink sink);
  ~AgentProcess();

  Connection& connection();

  // Kills the agent's process group, reaps it, and gives its standard error a
  // short while to be drained (a process that left the group may keep the
  // pipe open). The destructor kills and reaps without waiting.
  async::Task<void> stop();

 private:
  struct Impl;
  explicit AgentProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::acp
