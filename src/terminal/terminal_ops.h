// What clients do with terminals that exist: attach with a replay of missed
// output, type, interrupt, resize, list and stop; and what the rest of the
// daemon asks of them: detach a client that went away, a terminal's folder.
// Any authorized client may address any terminal; every reply goes to the
// requesting client only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "async/asio.h"
#include "json/json.h"
#include "outbound/client_connection.h"
#include "terminal/terminal_manager.h"
#include "terminal/terminal_session.h"

namespace qv::terminal {

// Makes the client the terminal's attached client, with the registry lock
// held. The reply, made from the terminal's description as it will read
// (attached), is queued first: from the moment the slot names the client the
// output pump sends it live output, which must not reach it before the reply.
void attach_client_after_reply(TerminalManager& manager, const std::string& session_id, TerminalSession& session,
                               const outbound::ClientConnection& client,
                               const std::function<json::Json(const TerminalInfo&)>& reply);

// Makes the client the terminal's attached client, resizes it when both cols
// and rows are given, and answers terminal_started, the held output after
// from_seq, and terminal_exit when the terminal has ended; terminal_error
// "terminal_not_found" for an unknown id.
async::Task<void> attach_terminal(TerminalManager& manager, outbound::ClientConnection client, std::string session_id,
                                  std::optional<std::uint64_t> from_seq, std::optional<std::uint16_t> cols,
                                  std::optional<std::uint16_t> rows);

// data: standard padded base64; text that does not decode, and an unknown
// id, are dropped without a word.
async::Task<void> write_terminal_input(TerminalManager& manager, std::string session_id, std::string data);

// Types Ctrl-C (the byte 0x03); the pty's line discipline interrupts the
// foreground job.
async::Task<void> interrupt_terminal(TerminalManager& manager, std::string session_id);

// cols and rows below 1 count as 1; moves the terminal's idle time.
async::Task<void> resize_terminal(TerminalManager& manager, std::string session_id, std::uint16_t cols,
                                  std::uint16_t rows);

async::Task<void> send_terminal_list(TerminalManager& manager, outbound::ClientConnection client);

// Removes and shuts the terminal down, then answers terminal_exit "stopped".
// Every stop kills, whatever the message's kill flag says.
async::Task<void> stop_terminal(TerminalManager& manager, outbound::ClientConnection client, std::string session_id);

// The terminal's working folder; none for an unknown id.
async::Task<std::optional<std::string>> lookup_terminal_cwd(TerminalManager& manager, std::string session_id);

}  // namespace qv::terminal
