// The session messages: each awaits one session-manager operation, which
// sends whatever the client sees; the handler adds only the defaults, the new
// session's id and its start time.
#include <cstdint>
#include <optional>
#include <utility>

#include "bridge/permission_registry.h"
#include "client/arms.h"
#include "core/uuid.h"
#include "outbound/daemon_message.h"
#include "session/ending.h"
#include "session/history_delivery.h"
#include "session/session_commands.h"
#include "session/session_manager.h"
#include "session/session_record.h"
#include "session/start_session.h"
#include "session/turn_detail.h"

namespace qv::client {

async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::StartSession m) {
  std::string session_id = core::new_uuid_v4();
  session::StartOptions options{
      .persist = m.persists(),
      .launch_mode = std::move(m.launch_mode),
      .initial_model = std::move(m.initial_model),
      .initial_mode_id = std::move(m.initial_mode_id),
      .initial_config_values = m.config_pairs(),
  };
  auto started = co_await session::start_session(c.sessions, from, std::move(session_id), std::move(m.agent_id),
                                                 std::move(m.cwd), std::move(options), session::now_ms());
  // The id is not told: the session announces itself with "session_started".
  if (!started) outbound::send_error_message(c.sink, from.connection, std::nullopt, std::move(started.error()));
}

async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::Prompt m) {
  co_await session::prompt_session(c.sessions, from, std::move(m.session_id), std::move(m.text),
                                   std::move(m.images), std::move(m.attachments));
}

async::Task<void> serve(const ClientHandlerContext& c, const Sender&, msg::PermissionResponse m) {
  // An absent allow stays absent: the agent's options decide what it means.
  bridge::answer_permission_request(*c.sessions.pending_permissions, m.request_id,
                                    bridge::PermissionAnswer{std::move(m.option_id), m.allow});
  co_return;
}

async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::SetMode m) {
  // Built before the call: g++ 12 mis-copies a converted temporary into a coroutine's frame.
  session::SessionCommand command = session::command::SetMode{from, std::move(m.mode_id)};
  co_await session::send_session_command(c.sessions, m.session_id, std::move(command));
}

async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::SetConfigOption m) {
  session::SessionCommand command = session::command::SetConfigOption{from, std::move(m.config_id), std::move(m.value)};
  co_await session::send_session_command(c.sessions, m.session_id, std::move(command));
}

// Silent when done, as the sessions' own news tells the phone; a record
// that could not be deleted is the phone's to hear of.
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::DeleteSession m) {
  auto deleted = co_await session::delete_live_session(c.sessions, m.session_id);
  if (!deleted) outbound::send_error_message(c.sink, from.connection, m.session_id, std::move(deleted.error()));
}

async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::Cancel m) {
  auto ended = co_await session::cancel_live_session(c.sessions, m.session_id, m.persists());
  if (!ended) outbound::send_error_message(c.sink, from.connection, m.session_id, std::move(ended.error()));
}

async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::Interrupt m) {
  co_await session::interrupt_turn(c.sessions, from, m.session_id);
}

async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::RejectChanges m) {
  co_await session::reject_changes(c.sessions, from, m.session_id);
}

async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::AttachSession m) {
  co_await session::attach_session(c.sessions, from, std::move(m.session_id), m.supports_binary_history,
                                   m.history_thinning_version);
}

// The signed indices of the wire go on unchanged: a negative one wraps past
// every history and is answered as out of range.
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::LoadSessionHistory m) {
  std::optional<std::uint64_t> limit;
  if (m.limit) limit = static_cast<std::uint64_t>(*m.limit);
  co_await session::load_session_history(c.sessions, from.connection, std::move(m.session_id),
                                         static_cast<std::uint64_t>(m.before), limit);
}

async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::LoadSessionTurn m) {
  co_await session::load_session_turn(c.sessions, from.connection, std::move(m.session_id),
                                      static_cast<std::uint64_t>(m.event_index));
}

async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::LoadTurnDetail m) {
  co_await session::load_turn_detail(c.sessions, from.connection, std::move(m.session_id), std::move(m.request_id),
                                     static_cast<std::uint64_t>(m.turn_start_index));
}

}  // namespace qv::client
