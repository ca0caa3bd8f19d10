// A live session's output: its history, the client connection its messages
// go to (the reply target), and its streamed text not yet sent. Every event
// of the session is recorded and sent in one step, and an attach copies the
// history and takes the target in one step too, so an attaching connection
// gets each event exactly once: in its copy of the history, or after it.
//
//   auto log = std::make_shared<HistoryLog>();
//   co_await log->record_and_send(event, outbound);          // to the reply target
//   auto output = co_await log->hold_output();
//   co_await log->attach(output, client, [&](const std::vector<Json>& events) { ...copy... });
//   ...send the reply to the attach; the session's output waits until `output` goes...
//
// Two locks, taken in this order: the output lock (the text run's), held
// for each operation and for an attach until its reply is sent; then the
// history lock (`mutex`), which also guards the reply target. The reply
// target and the text run are handed out as the slots the rest of the
// session holds (reply_target(), pending_chunk()), so whoever sets the
// target or flushes the run takes the same locks. An attach reads the
// session's agent surface and turn state while it holds the output, so
// nothing may wait for the output lock while it holds one of those.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/asio.h"
#include "async/mutex.h"
#include "bridge/locked.h"
#include "json/json.h"
#include "outbound/chunk_coalescer.h"
#include "outbound/client_connection.h"
#include "outbound/relay_outbound.h"

namespace qv::bridge {

// A streamed text piece: an "agent_message_chunk" or "agent_thought_chunk"
// update whose content is a text block.
struct TextPiece {
  const char* kind;  // "text" or "thought"
  std::string text;
};

// Whom a session's messages go to: the connection of the message that
// moved it (a prompt, an attach, a set_mode, set_config_option or
// set_live_preview) sent last, wherever and whenever each was carried out.
struct ReplyTarget {
  outbound::ClientConnection connection;
  // The stamp of that message: larger, received later by the daemon.
  std::uint64_t sent = 0;

  // Moves to `to` unless the message that set it now was sent after `stamp`.
  void claim(const outbound::ClientConnection& to, std::uint64_t stamp) {
    if (stamp < sent) return;
    connection = to;
    sent = stamp;
  }
  void claim(const ReplyTarget& other) { claim(other.connection, other.sent); }
};

// The same for a target still to come (the turn of a prompt that waits, a
// session coming back): the one sent last of those claiming it.
inline void claim(std::optional<ReplyTarget>& slot, const ReplyTarget& other) {
  if (!slot || other.sent >= slot->sent) slot = other;
}

class HistoryLog : public std::enable_shared_from_this<HistoryLog> {
  // Declared first: `mutex` is the target's lock.
  Locked<ReplyTarget> target_;
  Locked<outbound::ChunkCoalescer> chunks_;

 public:
  HistoryLog() = default;
  HistoryLog(const HistoryLog&) = delete;
  HistoryLog& operator=(const HistoryLog&) = delete;

  // The history lock: guards `events` and the reply target.
  async::AsyncMutex& mutex = target_.mutex;
  std::vector<json::Json> events;  // read and written only while `mutex` is held

  // The reply target's slot: its lock is the history lock. (The log must be
  // owned by a shared_ptr.)
  std::shared_ptr<Locked<ReplyTarget>> reply_target();
  // The text run's slot: its lock is the output lock.
  std::shared_ptr<Locked<outbound::ChunkCoalescer>> pending_chunk();

  // Text still pending goes first; then the event is appended and sent to the
  // reply target, and to `also` when that is another connection.
  async::Task<void> record_and_send(json::Json event, outbound::RelayOutbound& out,
                                    const outbound::ClientConnection* also = nullptr);
  // Appends one "chunk" event per piece and coalesces the pieces into runs
  // for the reply target (sending a run that is complete).
  async::Task<void> record_pieces(std::string_view session_id, const std::vector<TextPiece>& pieces,
                                  outbound::RelayOutbound& out);
  // A message that is not recorded (a change of the agent's surface): to the
  // reply target, after the text still pending.
  async::Task<void> send(json::Json message, outbound::RelayOutbound& out);
  // Sends the text still pending.
  async::Task<void> flush(outbound::RelayOutbound& out);

  // The session's output, held until the guard goes: nothing of the session
  // is recorded or sent meanwhile.
  async::Task<async::AsyncMutex::Guard> hold_output() { return chunks_.mutex.lock(); }

  // With the output held (`output`, from hold_output): runs `copy` on the
  // history and makes `client` the reply target (unless a message that
  // moves it was sent after the attach), in one step. A run held for
  // `client` is dropped: the history holds its text. Holding the output on
  // until the attach's reply is sent, the reply leaves before anything
  // recorded after the copy.
  template <class Copy>
  async::Task<void> attach(const async::AsyncMutex::Guard& output, const ReplyTarget& client, Copy copy) {
    (void)output;
    auto guard = co_await mutex.lock();
    copy(std::as_const(events));
    retarget(client);
  }

 private:
  // Both locks held.
  void retarget(const ReplyTarget& client);
};

}  // namespace qv::bridge
