// The terminal messages: each hands its fields, unchecked, to one operation of
// the run's terminals, which answers the client itself. Only the launch
// options are sent from here.
#include <utility>

#include "client/arms.h"
#include "terminal/launch_options.h"
#include "terminal/terminal_ops.h"
#include "terminal/terminal_start.h"

namespace qv::client {

async::Task<void> serve(const ClientHandlerContext& c, const Client& client,
                        msg::TerminalLaunchOptionsRequest) {
  terminal::send_terminal_launch_options(c.terminals, client);
  co_return;
}

async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::TerminalRescan) {
  terminal::send_rescanned_terminal_launch_options(c.terminals, client);
  co_return;
}

async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::TerminalStart m) {
  co_await terminal::start_terminal(c.terminals, std::move(m), client);
}

async::Task<void> serve(const ClientHandlerContext& c, const Client&, msg::TerminalInput m) {
  co_await terminal::write_terminal_input(c.terminals, std::move(m.session_id), std::move(m.data));
}

async::Task<void> serve(const ClientHandlerContext& c, const Client&, msg::TerminalResize m) {
  co_await terminal::resize_terminal(c.terminals, std::move(m.session_id), m.cols, m.rows);
}

async::Task<void> serve(const ClientHandlerContext& c, const Client&, msg::TerminalInterrupt m) {
  co_await terminal::interrupt_terminal(c.terminals, std::move(m.session_id));
}

// Every stop kills, so the message's kill flag changes nothing.
async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::TerminalStop m) {
  co_await terminal::stop_terminal(c.terminals, client, std::move(m.session_id));
}

async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::TerminalAttach m) {
  co_await terminal::attach_terminal(c.terminals, client, std::move(m.session_id), m.from_seq, m.cols, m.rows);
}

async::Task<void> serve(const ClientHandlerContext& c, const Client& client, msg::TerminalList) {
  co_await terminal::send_terminal_list(c.terminals, client);
}

}  // namespace qv::client
