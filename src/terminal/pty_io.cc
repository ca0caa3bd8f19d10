#include "terminal/pty_io.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "async/sleep.h"
#include "platform/process_session.h"
#include "proc/spawn.h"

namespace qv::terminal {
namespace {

namespace asio = boost::asio;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// 32 KiB, one chunk, per turn of the event loop.
constexpr std::size_t kReadsPerTurn = 4;

}  // namespace

async::Task<void> read_pty_output(std::shared_ptr<PtyMaster> master, async::Sender<PtyEvent> output,
                                  std::shared_ptr<OutputBacklog> backlog, async::OneShotReceiver<PtyExit> exit,
                                  [[maybe_unused]] TaskToken token) {
  std::array<char, kPtyReadBytes> buffer;
  bool reading = true;
  boost::system::error_code more;
  if (auto* pty = master->descriptor()) pty->non_blocking(true, more);
  while (master->descriptor()) {
    while (backlog->bytes > kMaxBacklogBytes && !backlog->pump_gone) {
      const auto seen = backlog->drained.generation();
      if (backlog->bytes > kMaxBacklogBytes && !backlog->pump_gone) co_await backlog->drained.notified_since(seen);
    }
    auto* pty = master->descriptor();
    if (!pty) break;
    // Ends with EIO once no process holds the other side, or when closed.
    auto [error, n] = co_await pty->async_read_some(asio::buffer(buffer), kTuple);
    if (error || n == 0) break;
    // What else is there already is read at once, without a round through
    // the event loop for each read; but only a few reads per turn, so one
    // flooding terminal cannot keep the others' keystrokes waiting.
    for (std::size_t reads = 1; reading && n > 0; ++reads) {
      backlog->bytes += n;
      reading = output.send(PtyOutput{std::string(buffer.data(), n)});
      if (reads == kReadsPerTurn) break;
      n = pty->read_some(asio::buffer(buffer), more);
      if (more == asio::error::would_block) break;
      if (more) reading = false;
    }
    if (!reading) break;
  }
  std::optional<PtyExit> ended = co_await exit.recv();
  output.send(ended ? std::move(*ended) : PtyExit{});
}

async::Task<void> wait_terminal_child(std::shared_ptr<TerminalChild> child, std::shared_ptr<PtyMaster> master,
                                      async::OneShotSender<PtyExit> exit, [[maybe_unused]] TaskToken token) {
  std::optional<platform::ChildExit> ended;
  if (core::UniqueFd pidfd = proc::open_pidfd(child->pid())) {
    // A pidfd turns readable when the process ends.
    asio::posix::stream_descriptor watch(master->strand(), pidfd.release());
    while (!(ended = platform::peek_child_exit(child->pid()))) {
      auto [error] = co_await watch.async_wait(asio::posix::descriptor_base::wait_read, kTuple);
      if (error) break;
    }
  }
  while (!ended) {
    co_await async::sleep_for(std::chrono::milliseconds(20));
    ended = platform::peek_child_exit(child->pid());
  }
  exit.send(PtyExit{ended->code, std::nullopt});
  // The pty stays open briefly for the output still on its way; a shutdown
  // has closed it already.
  if (master->is_open()) co_await async::sleep_for(kCloseDelay);
  master->close();
}

async::Task<void> write_pty_input(std::shared_ptr<PtyMaster> master, async::Receiver<std::string> input,
                                  [[maybe_unused]] TaskToken token) {
  while (std::optional<std::string> block = co_await input.recv()) {
    auto* pty = master->descriptor();
    if (!pty) break;
    auto [error, n] = co_await asio::async_write(*pty, asio::buffer(*block), kTuple);
    if (error) break;
  }
}

}  // namespace qv::terminal
