#include "local/local_clients.h"

#include <algorithm>
#include <vector>

#include <boost/asio/as_tuple.hpp>

#include "core/bytes.h"
#include "core/log.h"
#include "json/json.h"
#include "json/reader.h"
#include "json/writer.h"
#include "records/binary_history.h"

namespace qv::local {
namespace {

constexpr std::size_t kRouteBatch = 8192;

std::optional<std::string_view> string_member(const json::Json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

// Where one message of the sink goes (no target: every plaintext connection)
// and what that connection is sent.
struct Routed {
  std::optional<std::string> target;
  LocalOutgoing message;
};

// An envelope the daemon's writer laid out: its payload is cut out where it
// stands, in the envelope's own buffer, with no second reading of the text.
Routed route_laid_out(outbound::WsMessage& message) {
  const outbound::DaemonMessageLayout layout = *message.layout;
  std::string target = message.data.substr(outbound::kDaemonMessageStart.size(), layout.target_size);
  std::string payload = std::move(message.data);
  payload.resize(layout.payload_at + layout.payload_size);
  payload.erase(0, layout.payload_at);
  return Routed{std::move(target), outbound::text_message(std::move(payload))};
}

std::optional<Routed> route_text(outbound::WsMessage& message) {
  if (message.layout) return route_laid_out(message);
  auto envelope = json::parse(message.data);
  if (!envelope || !envelope->is_object()) return std::nullopt;
  const auto type = string_member(*envelope, "type");
  if (!type) return std::nullopt;
  const auto target = string_member(*envelope, "target_client_id");
  if (*type == "close_client") {
    // Closes only a named connection, after what was queued for it before.
    if (!target) return std::nullopt;
    std::string reason;
    if (auto payload = envelope->find("payload"); payload != envelope->end() && payload->is_object()) {
      reason = string_member(*payload, "reason").value_or("");
    }
    return Routed{std::string(*target), LocalClose{kRefusedCloseCode, std::move(reason)}};
  }
  if (*type != "daemon_message") return std::nullopt;
  auto payload = envelope->find("payload");
  if (payload == envelope->end()) return std::nullopt;
  return Routed{target ? std::optional<std::string>(*target) : std::nullopt,
                outbound::text_message(json::dump(*payload))};
}

// Delivered as it came, moved on rather than copied.
std::optional<Routed> route_binary(outbound::WsMessage& message) {
  auto decoded = records::decode_binary_history_frame(core::as_bytes(message.data));
  if (!decoded) {
    core::log::debug(kLogTarget, "unparseable binary frame; dropping", {{"error", decoded.error()}});
    return std::nullopt;
  }
  std::optional<std::string> target;
  if (decoded->metadata.is_object()) {
    if (auto named = string_member(decoded->metadata, "target_client_id")) target = std::string(*named);
  }
  return Routed{std::move(target), std::move(message)};
}

// What is routed is taken out of `message`; what is dropped is left in it.
std::optional<Routed> route_of(outbound::WsMessage& message) {
  switch (message.kind) {
    case outbound::WsKind::Text: return route_text(message);
    case outbound::WsKind::Binary: return route_binary(message);
    case outbound::WsKind::Ping: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string_view> target_of(const Routed& routed) {
  if (!routed.target) return std::nullopt;
  return std::string_view(*routed.target);
}

std::size_t queued_size(const LocalOutgoing& message) {
  const auto* text = std::get_if<outbound::WsMessage>(&message);
  return text ? text->data.size() : 0;
}

// Queues one message for a connection, within its queue's cap.
void queue_message(LocalClientEntry& entry, LocalOutgoing message) {
  if (entry.queue && !entry.queue->admit(message)) return;
  entry.sender.send(std::move(message));
}

// Delivers targeted messages grouped by connection, each group in its own
// order: a connection's writer is woken once for its group, not once per
// message, when its messages come interleaved with everyone else's.
void deliver_grouped(LocalClientRegistry& registry, std::span<Routed*> targeted) {
  std::stable_sort(targeted.begin(), targeted.end(), [](const Routed* a, const Routed* b) { return *a->target < *b->target; });
  std::lock_guard lock(registry.mutex);
  for (std::size_t i = 0; i < targeted.size();) {
    const std::string& target = *targeted[i]->target;
    auto found = registry.clients.find(target);
    for (; i < targeted.size() && *targeted[i]->target == target; ++i) {
      if (found != registry.clients.end()) queue_message(found->second, std::move(targeted[i]->message));
    }
  }
}

}  // namespace

bool OutgoingQueue::admit(const LocalOutgoing& message) {
  if (overflowed.load(std::memory_order_relaxed)) return false;
  if (bytes.try_take(queued_size(message))) return true;
  if (!overflowed.exchange(true) && overflow) overflow();
  return false;
}

void OutgoingQueue::written(const LocalOutgoing& message) { bytes.give_back(queued_size(message)); }

void register_local_client(LocalClientRegistry& registry, std::string client_id, LocalSender sender, bool plaintext,
                           std::shared_ptr<OutgoingQueue> queue) {
  std::optional<LocalClientEntry> replaced;
  std::lock_guard lock(registry.mutex);
  auto [it, inserted] = registry.clients.try_emplace(std::move(client_id));
  if (!inserted) replaced = std::move(it->second);
  it->second = LocalClientEntry{std::move(sender), plaintext, std::move(queue)};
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
      queue_message(found->second, std::move(message));
    }
    return;
  }
  for (auto& [id, entry] : registry.clients) {
    if (entry.plaintext) queue_message(entry, message);
  }
}

void close_all_local_clients(LocalClientRegistry& registry, LocalClose close) {
  std::lock_guard lock(registry.mutex);
  for (auto& [id, entry] : registry.clients) queue_message(entry, close);
}

void route_local_outbound(LocalClientRegistry& registry, outbound::WsMessage message) {
  if (auto routed = route_of(message)) deliver_to_local_client(registry, target_of(*routed), std::move(routed->message));
}

void route_local_outbound_batch(LocalClientRegistry& registry, std::span<outbound::WsMessage> messages) {
  std::vector<Routed> routed;
  routed.reserve(messages.size());
  for (auto& message : messages) {
    if (auto one = route_of(message)) routed.push_back(std::move(*one));
  }
  // A message for every plaintext connection keeps its place: what came
  // before it is delivered first.
  std::vector<Routed*> targeted;
  for (auto& one : routed) {
    if (one.target) {
      targeted.push_back(&one);
      continue;
    }
    deliver_grouped(registry, targeted);
    targeted.clear();
    deliver_to_local_client(registry, std::nullopt, std::move(one.message));
  }
  deliver_grouped(registry, targeted);
}

async::Task<void> run_local_outbound_router(async::Receiver<outbound::WsMessage> messages,
                                            SharedLocalClientRegistry registry, outbound::DeliveryCheck deliverable) {
  std::vector<outbound::WsMessage> batch;
  for (;;) {
    auto [ec, message] = co_await messages.recv(async::asio::as_tuple(async::asio::use_awaitable));
    if (ec || !message) co_return;
    // What queued up meanwhile is routed with it, as one batch: no wake-up
    // per message, and each phone's share goes to its writer at once. The
    // bound lets other tasks on this thread run under a steady stream.
    batch.clear();
    if (deliverable(*message)) batch.push_back(std::move(*message));
    while (batch.size() < kRouteBatch) {
      auto more = messages.try_recv();
      if (!more) break;
      if (deliverable(*more)) batch.push_back(std::move(*more));
    }
    route_local_outbound_batch(*registry, batch);
    // Not kept until the next message comes: a large one would stay with
    // the process meanwhile.
    batch.clear();
  }
}

}  // namespace qv::local
