// The per-client tables, the refusals' log records, the relay pairing waiters
// and the ceremony notifier.
// Each operation takes one table lock at a time and drops channel ends only
// after releasing it.
#include <utility>
#include <vector>

#include "core/log.h"
#include "pairing/pairing_context.h"

namespace qv::pairing {
namespace {

void set_client_auth_flag(PairingContext& context, std::string_view client_id, bool refused) {
  auto flags = context.client_auth_flags.lock();
  if (auto it = flags->find(client_id); it != flags->end()) {
    it->second = refused;
  } else {
    flags->emplace(std::string(client_id), refused);
  }
}

// Keeps the client's admission, or gives it its first.
void admit_client(PairingContext& context, std::string_view client_id) {
  auto admissions = context.client_admissions.lock();
  if (admissions->contains(client_id)) return;
  admissions->emplace(std::string(client_id), context.next_admission.fetch_add(1));
}

void record_client_device(PairingContext& context, std::string_view client_id, std::string device_id) {
  auto devices = context.client_devices.lock();
  if (auto it = devices->find(client_id); it != devices->end()) {
    it->second = std::move(device_id);
  } else {
    devices->emplace(std::string(client_id), std::move(device_id));
  }
}

// The two authorize operations: the store lock, then the flag lock, then the
// device lock, one after another.
bool authorize(PairingContext& context, std::string_view client_id, std::optional<std::string_view> credential,
               std::optional<std::string_view> required_device_id) {
  std::optional<VerifiedDevice> verified = verify_device_credential(context, credential);
  if (verified && required_device_id && verified->device_id != *required_device_id) verified.reset();
  return record_client_authorization(context, client_id, std::move(verified));
}

}  // namespace

bool record_client_authorization(PairingContext& context, std::string_view client_id,
                                 std::optional<VerifiedDevice> verified) {
  if (!verified) {
    set_client_auth_flag(context, client_id, true);
    return false;
  }
  set_client_auth_flag(context, client_id, false);
  record_client_device(context, client_id, std::move(verified->device_id));
  admit_client(context, client_id);
  return true;
}

bool authorize_client(PairingContext& context, std::string_view client_id,
                      std::optional<std::string_view> credential) {
  return authorize(context, client_id, credential, std::nullopt);
}

bool authorize_sealed_client(PairingContext& context, std::string_view client_id,
                             std::optional<std::string_view> credential, std::string_view channel_device_id) {
  return authorize(context, client_id, credential, channel_device_id);
}

bool is_client_authorized(const PairingContext& context, std::string_view client_id) {
  auto flags = context.client_auth_flags.lock();
  auto it = flags->find(client_id);
  return it != flags->end() && !it->second;
}

std::optional<std::string> authorized_device_id(const PairingContext& context, std::string_view client_id) {
  auto devices = context.client_devices.lock();
  auto it = devices->find(client_id);
  if (it == devices->end()) return std::nullopt;
  return it->second;
}

void authorize_unguarded_client(PairingContext& context, std::string_view client_id) {
  set_client_auth_flag(context, client_id, false);
  admit_client(context, client_id);
}

namespace {

// The auth flag and the device first: see client_outbound.
void forget_authorization(PairingContext& context, std::string_view client_id) {
  {
    auto flags = context.client_auth_flags.lock();
    if (auto it = flags->find(client_id); it != flags->end()) flags->erase(it);
  }
  {
    auto devices = context.client_devices.lock();
    if (auto it = devices->find(client_id); it != devices->end()) devices->erase(it);
  }
  bool ended = false;
  {
    auto admissions = context.client_admissions.lock();
    if (auto it = admissions->find(client_id); it != admissions->end()) {
      admissions->erase(it);
      ended = true;
    }
  }
  // After the entry has gone: see ended_admissions.
  if (ended) context.admissions_ended.fetch_add(1);
}

}  // namespace

void forget_client(PairingContext& context, std::string_view client_id) {
  forget_authorization(context, client_id);
  context.e2ee_channels->remove(client_id);
}

void end_client(PairingContext& context, std::string_view client_id) {
  forget_authorization(context, client_id);
  context.e2ee_channels->end(client_id);
  forget_client_refusals(context, client_id);
}

void forget_all_clients(PairingContext& context) {
  TextMap<bool> flags;
  TextMap<std::string> devices;
  TextMap<std::uint64_t> admissions;
  TextMap<RefusalLogEntry> refusals;
  context.client_auth_flags.lock()->swap(flags);
  context.client_devices.lock()->swap(devices);
  context.client_admissions.lock()->swap(admissions);
  if (!admissions.empty()) context.admissions_ended.fetch_add(admissions.size());
  context.e2ee_channels->end_all();
  context.client_refusals.lock()->swap(refusals);
}

void detach_client(PairingContext& context, std::string_view client_id) {
  bool ended = false;
  {
    auto admissions = context.client_admissions.lock();
    if (auto it = admissions->find(client_id); it != admissions->end()) {
      it->second = context.next_admission.fetch_add(1);
      ended = true;
    }
  }
  // After the entry has changed: see ended_admissions.
  if (ended) context.admissions_ended.fetch_add(1);
}

std::uint64_t client_admission(const PairingContext& context, std::string_view client_id) {
  auto admissions = context.client_admissions.lock();
  auto it = admissions->find(client_id);
  return it == admissions->end() ? 0 : it->second;
}

ClientOutbound client_outbound(const PairingContext& context, std::string_view client_id,
                               std::optional<std::uint64_t> admission) {
  E2eeChannelTable::Lookup channel = context.e2ee_channels->lookup(client_id);
  if (!channel.keys && channel.taken) return {};
  if (!is_client_authorized(context, client_id)) return {};
  // An authorized client's admission is never 0: an address kept from no
  // admission at all fits no connection.
  const std::uint64_t now = client_admission(context, client_id);
  if (admission && now != *admission) return {};
  if (channel.keys) return {OutboundRoute::Seal, std::move(channel.keys), now};
  return {OutboundRoute::Clear, nullptr, now};
}

std::uint64_t ended_admissions(const PairingContext& context) { return context.admissions_ended.load(); }

std::optional<std::uint64_t> note_client_refusal(PairingContext& context, std::string_view client_id,
                                                 std::chrono::steady_clock::time_point now) {
  auto log = context.client_refusals.lock();
  auto it = log->find(client_id);
  if (it == log->end()) {
    if (log->size() >= kRefusalLogClients) {
      // A relay that names ever new clients: the idle records go first.
      std::erase_if(*log, [&](const auto& entry) { return now - entry.second.logged_at >= kRefusalLogInterval; });
      if (log->size() >= kRefusalLogClients) log->clear();
    }
    log->emplace(std::string(client_id), RefusalLogEntry{now, 0});
    return 0;
  }
  if (now - it->second.logged_at < kRefusalLogInterval) {
    ++it->second.unlogged;
    return std::nullopt;
  }
  return std::exchange(it->second, RefusalLogEntry{now, 0}).unlogged;
}

void forget_client_refusals(PairingContext& context, std::string_view client_id) {
  auto log = context.client_refusals.lock();
  if (auto it = log->find(client_id); it != log->end()) log->erase(it);
}

RefusalLine take_refusal_line(PairingContext& context, std::chrono::steady_clock::time_point now) {
  auto budget = context.refusal_lines.lock();
  RefusalLine out;
  if (budget->unlogged != 0 && now - budget->unlogged_since >= kRefusalSummaryInterval) {
    out.left_out = std::exchange(budget->unlogged, 0);
  }
  if (now - budget->second_start >= std::chrono::seconds(1)) {
    budget->second_start = now;
    budget->lines = 0;
  }
  if (budget->lines < kRefusalLinesPerSecond) {
    ++budget->lines;
    out.write = true;
    return out;
  }
  if (budget->unlogged++ == 0) budget->unlogged_since = now;
  return out;
}

void warn_client_refusal(PairingContext& context, std::string_view target, std::string_view message,
                         std::string_view client_id, core::log::Fields fields,
                         std::chrono::steady_clock::time_point now) {
  const std::optional<std::uint64_t> unlogged = note_client_refusal(context, client_id, now);
  if (!unlogged) return;
  const RefusalLine line = take_refusal_line(context, now);
  if (line.left_out) {
    core::log::warn(target, "client refusal lines left out of the log", {{"unlogged", *line.left_out}});
  }
  if (!line.write) return;
  std::vector<core::log::Field> all(fields);
  if (*unlogged != 0) all.push_back({"unlogged", *unlogged});
  core::log::event(core::log::Level::Warn, target, message, core::log::FieldList(all));
}

void drop_relay_pairing_waiter(PairingContext& context, std::string_view request_id) {
  std::optional<async::Sender<RelayPairingEvent>> dropped;
  {
    auto pending = context.pending_relay_pairings.lock();
    if (auto it = pending->waiters.find(request_id); it != pending->waiters.end()) {
      dropped = std::move(it->second);
      pending->waiters.erase(it);
    }
    std::erase_if(pending->pairing_ids, [&](const auto& entry) { return entry.second == request_id; });
  }
  // `dropped` closes the request's event channel here, outside the table lock.
}

async::Receiver<E2eeEnrolledNotice> subscribe_e2ee_ceremony(PairingContext& context) {
  auto [sender, receiver] = async::make_channel<E2eeEnrolledNotice>();
  std::optional<async::Sender<E2eeEnrolledNotice>> replaced(std::move(sender));
  {
    auto slot = context.e2ee_ceremony_notifier.lock();
    std::swap(*slot, replaced);
  }
  return std::move(receiver);
}

void clear_e2ee_ceremony_subscriber(PairingContext& context) {
  std::optional<async::Sender<E2eeEnrolledNotice>> dropped;
  {
    auto slot = context.e2ee_ceremony_notifier.lock();
    std::swap(*slot, dropped);
  }
}

}  // namespace qv::pairing
