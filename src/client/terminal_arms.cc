// The terminal messages: each hands its fields, unchecked, to one operation of
// the run's terminals, which answers the client itself. Only the launch
// options are sent from here.
#include <utility>

#include "client/arms.h"
#include "terminal/launch_options.h"
#include "terminal/terminal_ops.h"
#include "terminal/terminal_start.h"

namespace qv::client {

async::Task<void> serve(const ClientHandlerContext& c, const Sender& from,
                        msg::TerminalLaunchOptionsRequest) {
  terminal::send_terminal_launch_options(c.terminals, from.connection);
  co_return;
}

async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::TerminalRescan) {
  terminal::send_rescanned_terminal_launch_options(c.terminals, from.connection);
  co_return;
}

async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::TerminalStart m) {
  co_await terminal::start_terminal(c.terminals, std::move(m), from.connection);
}

async::Task<void> serve(const ClientHandlerContext& c, const Sender&, msg::TerminalInput m) {
  co_await terminal::write_terminal_input(c.terminals, std::move(m.session_id), std::move(m.data));
}

async::Task<void> serve(const ClientHandlerContext& c, const Sender&, msg::TerminalResize m) {
  co_await terminal::resize_terminal(c.terminals, std::move(m.session_id), m.cols, m.rows);
}

async::Task<void> serve(const ClientHandlerContext& c, const Sender&, msg::TerminalInterrupt m) {
  co_await terminal::interrupt_terminal(c.terminals, std::move(m.session_id));
}

// Every stop kills, so the message's kill flag changes nothing.
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::TerminalStop m) {
  co_await terminal::stop_terminal(c.terminals, from.connection, std::move(m.session_id));
}

async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::TerminalAttach m) {
  co_await terminal::attach_terminal(c.terminals, from.connection, std::move(m.session_id), m.from_seq, m.cols, m.rows);
}

async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::TerminalList) {
  co_await terminal::send_terminal_list(c.terminals, from.connection);
}

}  // namespace qv::client
