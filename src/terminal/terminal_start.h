// Starting a terminal for a client's terminal_start: a re-acknowledgement of
// the terminal already registered under the id, or a new one: the limit of
// live terminals, the folder and command checked, the child started on a
// new pty with its reader, writer and waiter tasks and its output pump,
// the terminal registered, its launch recorded and terminal_started sent.
// Every failure is answered with one terminal_error carrying the id.
#pragma once

#include <string>

#include "async/asio.h"
#include "outbound/client_connection.h"
#include "protocol/client_message.h"
#include "terminal/terminal_manager.h"

namespace qv::terminal {

using TerminalStartRequest = protocol::to_daemon::TerminalStart;

async::Task<void> start_terminal(TerminalManager& manager, TerminalStartRequest request,
                                 outbound::ClientConnection client);

}  // namespace qv::terminal
