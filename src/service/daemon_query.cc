#include "service/daemon_query.h"

#include <algorithm>

#include "control/local_ipc_client.h"
#include "core/utf8.h"

namespace qv::service {

std::optional<protocol::wire_event::Status> query_daemon_status(
    const std::optional<std::filesystem::path>& metadata_path, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  auto client = control::connect_local_ipc(metadata_path);
  if (!client || !client->write_line(R"({"cmd":"status"})")) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    auto wait = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(500));
    auto read = control::set_control_read_timeout(*client, wait);
    if (!read || read->kind == control::ControlReadKind::Closed) return std::nullopt;
    if (read->kind == control::ControlReadKind::TimedOut) continue;
    auto event = protocol::read_wire_event(core::trim_unicode_whitespace(read->line));
    if (!event) continue;
    if (auto* status = std::get_if<protocol::wire_event::Status>(&*event)) return std::move(*status);
  }
}

}  // namespace qv::service
