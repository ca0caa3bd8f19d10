// Tunables of the session subsystem, read from the environment on every call
// so a changed environment takes effect at the next use. An unset, non-UTF-8,
// empty, malformed or out-of-range value gives the default; values are never
// trimmed.
#pragma once

#include <cstdint>

namespace qv::session {

// QUILLVANE_DM_ACP_SIGTERM_MS, default 10000.
std::uint64_t acp_sigterm_ms();
// QUILLVANE_DM_ACP_GRACEFUL_MS, default 60000: how long an idle-suspended
// agent may take to exit after its input closes.
std::uint64_t acp_graceful_ms();
// QUILLVANE_DM_CHUNK_FLUSH_MS, default 80.
unsigned __int128 chunk_flush_ms();
// QUILLVANE_DM_ACP_IDLE_MS as a signed number ("+" or "-" allowed), else
// `fallback`; a value below 1 means no session is idle.
std::int64_t acp_idle_ms(std::int64_t fallback);
// QUILLVANE_DM_TURN_PERSIST_MS, default 1000, from 1 to 86400000: how far the stored
// history of a running turn may fall behind what its client was sent.
std::uint64_t turn_persist_ms();
// QUILLVANE_DM_RECORD_HOLD_MS, default 30000, up to 86400000: how long the
// record store holds the events of a session nobody reads or writes.
std::uint64_t record_hold_ms();
// QUILLVANE_DM_SESSION_LINE_MESSAGES, default 32, at least 1: how many
// messages besides a prompt one session may hold for later, in its line and
// in its driver's queue together.
std::uint64_t session_line_messages();
// QUILLVANE_DM_SESSION_LINE_BYTES, default 1048576, at least 1: how many
// bytes of them.
std::uint64_t session_line_bytes();
// QUILLVANE_DM_DEVICE_WAITING_BYTES, default 33554432 (32 MiB), at least 1:
// how many bytes one device (client id) may have waiting across all
// sessions, prompts included.
std::uint64_t device_waiting_bytes();
// QUILLVANE_HISTORY_TURN_PAGE_SIZE, default 4; 0 also gives 4.
std::uint64_t history_turn_page_size();

struct GzipThresholds {
  std::uint64_t min_bytes = 1048576;
  double min_ratio = 0.85;
};
// QUILLVANE_HISTORY_BINARY_GZIP_MIN_BYTES and _MIN_RATIO (used only when in (0, 1]).
GzipThresholds binary_history_gzip_thresholds();

}  // namespace qv::session
