#include "local/local_clients.h"

#include <boost/asio/as_tuple.hpp>

#include "core/bytes.h"
#include "core/log.h"
#include "json/json.h"
#include "json/reader.h"
#include "json/writer.h"
#include "records/binary_history.h"

namespace qv::local {
namespace {

constexpr int kRouteBatch = 1024;

std::optional<std::string_view> string_member(const json::Json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

void route_text(LocalClientRegistry& registry, const std::string& text) {
  auto envelope = json::parse(text);
  if (!envelope || !envelope->is_object()) return;
  const auto type = string_member(*envelope, "type");
  if (!type) return;
  const auto target = string_member(*envelope, "target_client_id");
  if (*type == "close_client") {
    // Closes only a named connection, after what was queued for it before.
    if (!target) return;
    std::string reason;
    if (auto payload = envelope->find("payload"); payload != envelope->end() && payload->is_object()) {
      reason = string_member(*payload, "reason").value_or("");
    }
    deliver_to_local_client(registry, target, LocalClose{kRefusedCloseCode, std::move(reason)});
    return;
  }
  if (*type != "daemon_message") return;
  auto payload = envelope->find("payload");
  if (payload == envelope->end()) return;
  deliver_to_local_client(registry, target, outbound::text_message(json::dump(*payload)));
}

void route_binary(LocalClientRegistry& registry, const outbound::WsMessage& message) {
  auto decoded = records::decode_binary_history_frame(core::as_bytes(message.data));
  if (!decoded) {
    core::log::debug(kLogTarget, "unparseable binary frame; dropping", {{"error", decoded.error()}});
    return;
  }
  std::optional<std::string_view> target;
  if (decoded->metadata.is_object()) target = string_member(decoded->metadata, "target_client_id");
  deliver_to_local_client(registry, target, message);
}

}  // namespace

void register_local_client(LocalClientRegistry& registry, std::string client_id, LocalSender sender, bool plaintext) {
  std::optional<LocalClientEntry> replaced;
  std::lock_guard lock(registry.mutex);
  auto [it, inserted] = registry.clients.try_emplace(std::move(client_id));
  if (!inserted) replaced = std::move(it->second);
  it->second = LocalClientEntry{std::move(sender), plaintext};
}

void unregister_local_client(LocalClientRegistry& registry, std::string_view client_id) {
  std::optional<LocalClientEntry> removed;
  std::lock_guard lock(registry.mutex);
  if (auto found = registry.clients.find(client_id); found != registry.clients.end()) {
    removed = std::move(found->second);
    registry.clients.erase(found);
  }
}

std::size_t local_client_count(LocalClientRegistry& registry) {
  std::lock_guard lock(registry.mutex);
  return registry.clients.size();
}

void deliver_to_local_client(LocalClientRegistry& registry, std::optional<std::string_view> target,
                             LocalOutgoing message) {
  std::lock_guard lock(registry.mutex);
  if (target) {
    if (auto found = registry.clients.find(*target); found != registry.clients.end()) {
      found->second.sender.send(std::move(message));
    }
    return;
  }
  for (auto& [id, entry] : registry.clients) {
    if (entry.plaintext) entry.sender.send(message);
  }
}

void close_all_local_clients(LocalClientRegistry& registry, LocalClose close) {
  std::lock_guard lock(registry.mutex);
  for (auto& [id, entry] : registry.clients) entry.sender.send(close);
}

void route_local_outbound(LocalClientRegistry& registry, const outbound::WsMessage& message) {
  switch (message.kind) {
    case outbound::WsKind::Text: route_text(registry, message.data); return;
    case outbound::WsKind::Binary: route_binary(registry, message); return;
    case outbound::WsKind::Ping: return;
  }
}

async::Task<void> run_local_outbound_router(async::Receiver<outbound::WsMessage> messages,
                                            SharedLocalClientRegistry registry) {
  for (;;) {
    auto [ec, message] = co_await messages.recv(async::asio::as_tuple(async::asio::use_awaitable));
    if (ec || !message) co_return;
    route_local_outbound(*registry, *message);
    // What queued up meanwhile is routed without a wake-up per message; the
    // bound lets other tasks on this thread run under a steady stream.
    for (int taken = 0; taken < kRouteBatch; ++taken) {
      auto more = messages.try_recv();
      if (!more) break;
      route_local_outbound(*registry, *more);
    }
  }
}

}  // namespace qv::local
