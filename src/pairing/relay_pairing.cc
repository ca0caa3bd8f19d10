#include "pairing/relay_pairing.h"

#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "json/codec.h"
#include "outbound/client_senders.h"
#include "protocol/read_error.h"

namespace qv::pairing {
namespace {

struct PairClaimPayload {
  std::string pairing_id;
  std::optional<std::string> device_name;
  std::optional<std::string> device_pubkey;  // handed to the store as received
};

struct PairExpiredPayload {
  std::optional<std::string> pairing_id;
  std::optional<std::string> reason;
};

}  // namespace
}  // namespace qv::pairing

namespace qv::json {

// Optional fields may be cut off the array form; an array longer than the
// field list is refused.
template <>
struct Record<pairing::PairPendingPayload> {
  using T = pairing::PairPendingPayload;
  static constexpr std::string_view name = "PairPendingPayload";
  static constexpr auto fields =
      std::tuple{req("pairing_id", &T::pairing_id), req("code", &T::code), req("expires_at", &T::expires_at)};
};

template <>
struct Record<pairing::PairClaimPayload> {
  using T = pairing::PairClaimPayload;
  static constexpr std::string_view name = "PairClaimPayload";
  static constexpr auto fields = std::tuple{req("pairing_id", &T::pairing_id), dflt("device_name", &T::device_name),
                                            dflt("device_pubkey", &T::device_pubkey)};
};

template <>
struct Record<pairing::PairExpiredPayload> {
  using T = pairing::PairExpiredPayload;
  static constexpr std::string_view name = "PairExpiredPayload";
  static constexpr auto fields = std::tuple{dflt("pairing_id", &T::pairing_id), dflt("reason", &T::reason)};
};

}  // namespace qv::json

namespace qv::pairing {
namespace {

namespace envelope_type = protocol::envelope_type;
using Waiter = async::Sender<RelayPairingEvent>;

void send_pair_reject(outbound::RelayOutbound& sink, std::string_view pairing_id) {
  outbound::send_relay_control(
      sink, envelope_type::kPairReject,
      json::Json::object({{"pairing_id", std::string(pairing_id)}, {"reason", "mint_failed"}}));
}

void on_pair_pending(PairingContext& context, const protocol::RelayEnvelope& envelope) {
  if (!envelope.id || !envelope.payload) return;
  auto payload = json::from_value<PairPendingPayload>(*envelope.payload);
  if (!payload) {
    core::log::warn(kPairingLogTarget, "invalid pair_pending payload",
                    {{"error", protocol::loggable_error_text(payload.error())}});
    return;
  }
  auto pending = context.pending_relay_pairings.lock();
  auto waiter = pending->waiters.find(*envelope.id);
  if (waiter == pending->waiters.end()) return;
  std::string pairing_id = payload->pairing_id;
  // A receiver that is gone makes the send fail; its conversation is ending.
  (void)waiter->second.send(std::move(*payload));
  pending->pairing_ids.insert_or_assign(std::move(pairing_id), *envelope.id);
}

// The request a claim may complete, taken out of the table together with
// every pairing id that points to it, so no second claim and no concurrent
// drop can see it while the credential is minted.
struct ClaimedRequest {
  std::string request_id;
  Waiter waiter;
  std::vector<std::string> pairing_ids;
};

std::optional<ClaimedRequest> take_claimed_request(PairingContext& context, std::string_view pairing_id) {
  auto pending = context.pending_relay_pairings.lock();
  auto id = pending->pairing_ids.find(pairing_id);
  if (id == pending->pairing_ids.end()) return std::nullopt;
  auto waiter = pending->waiters.find(id->second);
  // The receiver goes with its conversation: a tool that has left cannot pair.
  if (waiter == pending->waiters.end() || waiter->second.is_closed()) return std::nullopt;
  ClaimedRequest claimed{waiter->first, std::move(waiter->second), {}};
  pending->waiters.erase(waiter);
  std::erase_if(pending->pairing_ids, [&](const auto& entry) {
    if (entry.second != claimed.request_id) return false;
    claimed.pairing_ids.push_back(entry.first);
    return true;
  });
  return claimed;
}

// After a failed mint the pairing goes on waiting, as long as its
// conversation is still there.
void put_back(PairingContext& context, ClaimedRequest claimed) {
  auto pending = context.pending_relay_pairings.lock();
  if (claimed.waiter.is_closed()) return;
  auto [_, inserted] = pending->waiters.try_emplace(claimed.request_id, std::move(claimed.waiter));
  if (!inserted) return;
  for (std::string& id : claimed.pairing_ids) pending->pairing_ids.try_emplace(std::move(id), claimed.request_id);
}

void on_pair_claim(PairingContext& context, outbound::RelayOutbound& sink, const protocol::RelayEnvelope& envelope) {
  if (!envelope.payload) return;
  auto payload = json::from_value<PairClaimPayload>(*envelope.payload);
  if (!payload) {
    core::log::warn(kPairingLogTarget, "invalid pair_claim payload",
                    {{"error", protocol::loggable_error_text(payload.error())}});
    return;
  }
  std::optional<ClaimedRequest> claimed = take_claimed_request(context, payload->pairing_id);
  if (!claimed) {
    core::log::warn(kPairingLogTarget, "pair_claim for a pairing no `quillvane pair` waits on; rejected",
                    {{"pairing_id", payload->pairing_id}});
    send_pair_reject(sink, payload->pairing_id);
    return;
  }

  std::string device_name = "phone";
  if (payload->device_name && !core::is_blank(*payload->device_name)) device_name = *payload->device_name;
  std::expected<MintedDevice, PairingStoreError> minted;
  {
    auto store = context.store.lock();
    minted = mint_device_credential(*store, ProfileType::Relay, std::move(device_name),
                                    std::move(payload->device_pubkey));
  }
  if (!minted) {
    core::log::error(kPairingLogTarget, "failed to mint relay credential", {{"error", minted.error().message()}});
    send_pair_reject(sink, payload->pairing_id);
    put_back(context, std::move(*claimed));
    return;
  }

  const PairedDevice& device = minted->device;
  core::log::info(kPairingLogTarget, "minted relay pairing credential",
                  {{"pairing_id", payload->pairing_id}, {"device_id", device.device_id}});
  // The plaintext credential leaves only in this envelope.
  outbound::send_relay_control(sink, envelope_type::kPairAccept,
                               json::Json::object({{"pairing_id", payload->pairing_id},
                                                   {"device_id", device.device_id},
                                                   {"device_credential", std::move(minted->credential)},
                                                   {"daemon_id", context.daemon_id},
                                                   {"machine_name", context.machine_name}}));
  (void)claimed->waiter.send(RelayPairingAccepted{device.device_name, context.machine_name});
  // `claimed` goes here, closing the request's channel after its last event.
}

void on_pair_expired(PairingContext& context, const protocol::RelayEnvelope& envelope) {
  PairExpiredPayload payload;
  if (envelope.payload) {
    if (auto read = json::from_value<PairExpiredPayload>(*envelope.payload)) payload = std::move(*read);
  }
  std::optional<Waiter> ended;
  {
    auto pending = context.pending_relay_pairings.lock();
    std::optional<std::string> request_id;
    if (payload.pairing_id) {
      if (auto id = pending->pairing_ids.find(*payload.pairing_id); id != pending->pairing_ids.end()) {
        request_id = id->second;
      }
    }
    if (!request_id) request_id = envelope.id;
    if (!request_id) return;
    if (auto waiter = pending->waiters.find(*request_id); waiter != pending->waiters.end()) {
      (void)waiter->second.send(RelayPairingExpired{payload.reason.value_or("expired")});
      ended = std::move(waiter->second);
      pending->waiters.erase(waiter);
    }
    std::erase_if(pending->pairing_ids, [&](const auto& entry) { return entry.second == *request_id; });
  }
  // `ended` closes the channel here, outside the table lock.
}

}  // namespace

RelayPairingRequest begin_relay_pairing(PairingContext& context, outbound::RelayOutbound& sink,
                                        std::uint64_t ttl_s) {
  RelayPairingRequest request{core::new_uuid_v4(), {}};
  auto [waiter, events] = async::make_channel<RelayPairingEvent>();
  request.events = std::move(events);
  context.pending_relay_pairings.lock()->waiters.insert_or_assign(request.request_id, std::move(waiter));
  protocol::RelayEnvelope envelope;
  envelope.id = request.request_id;
  envelope.type = std::string(envelope_type::kPairBegin);
  envelope.payload = json::Json::object({{"machine_name", context.machine_name}, {"ttl_s", ttl_s}});
  outbound::send_outbound_message(sink, outbound::text_message(protocol::write_relay_envelope(envelope)));
  return request;
}

void drop_all_relay_pairing_waiters(PairingContext& context) {
  PendingRelayPairings dropped;
  std::swap(*context.pending_relay_pairings.lock(), dropped);
  // `dropped` closes every channel here, outside the table lock.
}

bool handle_relay_pairing_envelope(PairingContext& context, outbound::RelayOutbound& sink,
                                   const protocol::RelayEnvelope& envelope) {
  if (envelope.type == envelope_type::kPairPending) {
    on_pair_pending(context, envelope);
  } else if (envelope.type == envelope_type::kPairClaim) {
    on_pair_claim(context, sink, envelope);
  } else if (envelope.type == envelope_type::kPairExpired) {
    on_pair_expired(context, envelope);
  } else {
    return false;
  }
  return true;
}

}  // namespace qv::pairing
