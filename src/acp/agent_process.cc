#include "acp/agent_process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "acp/agent_stderr.h"
#include "async/oneshot.h"
#include "async/sleep.h"
#include "core/log.h"
#include "proc/child.h"

namespace qv::acp {
namespace {

// How long the rest of standard error may take to arrive once the agent's
// group is gone. A descendant that left the group can hold the pipe open for
// as long as it lives; the probe must not wait for it.
constexpr auto kStderrGrace = std::chrono::seconds(2);

// Copies what the agent writes on standard error, line by line, or drops
// it, until the pipe ends.
async::Task<void> drain_stderr(proc::PipeReader err, StderrSink sink) {
  co_await read_stderr_lines(std::move(err), [sink](std::string_view line) {
    if (sink == StderrSink::discard) return;
    std::string text(line);
    text.push_back('\n');
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // our own standard error is gone: keep draining
      p += n;
      left -= static_cast<size_t>(n);
    }
  });
}

}  // namespace

proc::Command probe_agent_command(const AgentServerCommand& command) {
  proc::Command out;
  out.argv.push_back(command.program);
  out.argv.insert(out.argv.end(), command.args.begin(), command.args.end());
  if (!command.env.empty()) {
    proc::Environment env = proc::Environment::current();
    for (const auto& [name, value] : command.env) env.set(name, value);
    out.env = std::move(env);
  }
  out.in = out.out = out.err = proc::Stdio::pipe;
  return out;
}

struct AgentProcess::Impl {
  Impl(proc::Child c, std::unique_ptr<Connection> conn) : child(std::move(c)), connection(std::move(conn)) {}
  proc::Child child;
  std::unique_ptr<Connection> connection;
  async::OneShotReceiver<bool> stderr_done;
  bool stopped = false;
};

AgentProcess::AgentProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AgentProcess::~AgentProcess() {
  if (!impl_) return;
  impl_->connection.reset();
  // The Child kills its process group and reaps it on destruction.
}

std::expected<std::unique_ptr<AgentProcess>, RpcError> AgentProcess::start(asio::any_io_executor ex,
                                                                           const proc::Command& command,
                                                                           StderrSink sink) {
  auto child = proc::Child::spawn(ex, command);
  if (!child) {
    core::log::warn("quillvane::acp", "agent failed to start",
                    {{"program", command.argv.empty() ? std::string() : command.argv.front()},
                     {"error", child.error().message()}});
    return std::unexpected(RpcError::internal(Json(child.error().message())));
  }
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  auto failed = [](const char* text) { return std::unexpected(RpcError{RpcError::kInternalError, text, std::nullopt}); };
  if (!in) return failed("Failed to open stdin");
  if (!out) return failed("Failed to open stdout");
  if (!err) return failed("Failed to open stderr");

  auto connection = std::make_unique<Connection>(ex, std::move(*out), std::move(*in));
  auto impl = std::make_unique<Impl>(std::move(*child), std::move(connection));
  auto [done_tx, done_rx] = async::make_oneshot<bool>();
  impl->stderr_done = std::move(done_rx);
  asio::co_spawn(asio::make_strand(ex), drain_stderr(std::move(*err), sink),
                 [tx = std::move(done_tx)](std::exception_ptr) mutable { tx.send(true); });
  return std::unique_ptr<AgentProcess>(new AgentProcess(std::move(impl)));
}

Connection& AgentProcess::connection() { return *impl_->connection; }

async::Task<void> AgentProcess::stop() {
  if (impl_->stopped) co_return;
  impl_->stopped = true;
  impl_->connection->close();
  impl_->child.kill_group(SIGKILL);
  co_await impl_->child.wait();
  // The group's writers are gone; what they left is read out, unless a
  // process outside the group still holds the pipe.
  co_await async::with_timeout(kStderrGrace, impl_->stderr_done.recv());
}

}  // namespace qv::acp
