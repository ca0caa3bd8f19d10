#include "bridge/history_sink.h"

#include <iterator>

#include "bridge/update_event.h"
#include "outbound/daemon_message.h"

namespace qv::bridge {
namespace {

// The lock at once when it is free (no trip through the executor), else in turn.
async::Task<async::AsyncMutex::Guard> lock_soon(async::AsyncMutex& mutex) {
  if (auto guard = mutex.try_lock()) co_return std::move(*guard);
  co_return co_await mutex.lock();
}

}  // namespace

std::shared_ptr<Locked<ReplyTarget>> HistoryLog::reply_target() {
  return {shared_from_this(), &target_};
}

std::shared_ptr<Locked<outbound::ChunkCoalescer>> HistoryLog::pending_chunk() {
  return {shared_from_this(), &chunks_};
}

async::Task<void> HistoryLog::record_and_send(json::Json event, outbound::RelayOutbound& out,
                                              const outbound::ClientConnection* also) {
  auto output = co_await lock_soon(chunks_.mutex);
  outbound::flush_pending_chunk(chunks_.value, out);
  auto guard = co_await lock_soon(mutex);
  events.push_back(event);
  const outbound::ClientConnection& target = target_.value.connection;
  if (also && *also != target) outbound::send_daemon_message(out, *also, event);
  outbound::send_daemon_message(out, target, std::move(event));
}

async::Task<void> HistoryLog::record_pieces(std::string_view session_id, const std::vector<TextPiece>& pieces,
                                            outbound::RelayOutbound& out) {
  std::vector<json::Json> recorded;
  recorded.reserve(pieces.size());
  for (const TextPiece& piece : pieces) recorded.push_back(chunk_event(session_id, piece.kind, piece.text));
  // The pieces arrived together: one clock reading and one look at the flush
  // interval serve them all.
  const auto now = outbound::MonoClock::now();
  const outbound::Millis128 flush_ms = outbound::chunk_flush_ms();
  auto output = co_await lock_soon(chunks_.mutex);
  auto guard = co_await lock_soon(mutex);
  events.insert(events.end(), std::make_move_iterator(recorded.begin()), std::make_move_iterator(recorded.end()));
  for (const TextPiece& piece : pieces) {
    outbound::coalesce_piece(chunks_.value, out, target_.value.connection, session_id, piece.kind, piece.text, now, flush_ms);
  }
}

async::Task<void> HistoryLog::send(json::Json message, outbound::RelayOutbound& out) {
  auto output = co_await lock_soon(chunks_.mutex);
  outbound::flush_pending_chunk(chunks_.value, out);
  auto guard = co_await lock_soon(mutex);
  outbound::send_daemon_message(out, target_.value.connection, std::move(message));
}

async::Task<void> HistoryLog::flush(outbound::RelayOutbound& out) {
  auto output = co_await lock_soon(chunks_.mutex);
  outbound::flush_pending_chunk(chunks_.value, out);
}

void HistoryLog::retarget(const ReplyTarget& client) {
  // Whether or not it moves the target: the attacher's copy holds the run's text.
  auto& run = chunks_.value.pending;
  if (run && run->target == client.connection) run.reset();
  target_.value.claim(client);
}

}  // namespace qv::bridge
