// The pairing and authorization state of one daemon run: routing identity,
// machine name, the end-to-end-encryption channel table, the pairing store
// behind the store lock, the relay pairings in progress, the per-client auth
// tables and the enrollment ceremony's notifier slot.
//
// One context per run, shared by reference counting between the relay link or
// the local server, the client message handler, the end-to-end-encryption
// context and the local control channel. Every table has its own ordinary
// mutex; each operation here holds at most one of them at a time, never
// across a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/channel.h"
#include "core/guarded.h"
#include "core/log_field.h"
#include "pairing/text_map.h"
#include "pairing/e2ee_channel_table.h"
#include "pairing/pairing_events.h"
#include "pairing/pairing_store.h"

namespace qv::pairing {

// Relay pairings that a control-channel conversation waits on; both maps sit
// under one lock.
struct PendingRelayPairings {
  TextMap<async::Sender<RelayPairingEvent>> waiters;  // request id -> the waiting conversation
  TextMap<std::string> pairing_ids;                   // the relay's pairing id -> request id
};

// When the gate last logged a refusal of one client, and how many it has left
// out since (it logs the first, then at most one a minute).
struct RefusalLogEntry {
  std::chrono::steady_clock::time_point logged_at;
  std::uint64_t unlogged = 0;
};

// Refusal lines across all clients: how many this second, and how many the
// bound has left out since its last count went to the log.
struct RefusalLineBudget {
  std::chrono::steady_clock::time_point second_start;
  unsigned lines = 0;
  std::uint64_t unlogged = 0;
  std::chrono::steady_clock::time_point unlogged_since;
};

struct PairingContext {
  PairingContext(std::string daemon_id, std::string machine_name, PairingStore store);

  const std::string daemon_id;     // the routing identity
  const std::string machine_name;  // the name phones are shown for this computer
  // Also held by the outbound sink, which seals through it.
  const SharedE2eeChannelTable e2ee_channels;
  core::Guarded<PairingStore> store;  // the store lock
  core::Guarded<PendingRelayPairings> pending_relay_pairings;
  // Client id -> refused flag: absent = never authenticated (or forgotten),
  // false = authorized, true = its last credential was refused.
  core::Guarded<TextMap<bool>> client_auth_flags;
  // Client id -> the device it last authenticated as.
  core::Guarded<TextMap<std::string>> client_devices;
  // Client id -> its admission: a number its connection got when first
  // authorized, and keeps until it is forgotten; never given twice in a run.
  core::Guarded<TextMap<std::uint64_t>> client_admissions;
  std::atomic<std::uint64_t> next_admission{1};
  // How many admissions have ended so far (counted once the entry is gone).
  std::atomic<std::uint64_t> admissions_ended{0};
  // Client id -> its refusals' log record; emptied as the client's
  // connection ends, not when a refusal forgets the client.
  core::Guarded<TextMap<RefusalLogEntry>> client_refusals;
  // Bounds refusal lines in total: a relay can name a new client each time.
  core::Guarded<RefusalLineBudget> refusal_lines;
  // The one listener waiting for an enrollment to finish, if any.
  core::Guarded<std::optional<async::Sender<E2eeEnrolledNotice>>> e2ee_ceremony_notifier;
};

using SharedPairingContext = std::shared_ptr<PairingContext>;

inline constexpr char kHostnameFile[] = "/proc/sys/kernel/hostname";

// Opens the store (config_dir/pairings.json) and builds the run's context with
// empty tables; the store's open failure is returned unchanged.
std::expected<SharedPairingContext, PairingStoreError> new_pairing_context(
    std::string daemon_id, const std::optional<std::filesystem::path>& config_dir);

// HOSTNAME when set, valid UTF-8 and not blank, else the hostname file's text
// when readable and not blank (each trimmed), else "quillvane machine".
std::string resolve_machine_name(const std::filesystem::path& hostname_file = kHostnameFile);

// ---- the shared store ----

struct VerifiedDevice {
  std::string device_id;
  ProfileType profile_type;
};

// The paired device a presented credential belongs to. Absent, empty and
// white-space-only credentials are none without taking the store lock; the
// credential is trimmed of Unicode white space. A match gets `last_seen_at`
// now and the store is saved (a failed save is ignored; the time stays in
// memory).
std::optional<VerifiedDevice> verify_device_credential(PairingContext& context,
                                                       std::optional<std::string_view> credential);

struct LocalDeviceCredential {
  std::string device_id;
  std::string credential;
};

// A "local" device minted under the store lock.
std::expected<LocalDeviceCredential, PairingStoreError> mint_local_device_credential(
    PairingContext& context, std::string device_name, std::optional<std::string> device_pubkey);

// Revoked rows included.
std::size_t paired_device_count(const PairingContext& context);
std::vector<PairedDevice> list_paired_devices(const PairingContext& context);

// After an identity rotation: clears every device's end-to-end-encryption
// state and saves; 0 (no write) when no row had any. A failed save is logged
// at ERROR and returned; the rows stay cleared in memory.
std::expected<std::size_t, PairingStoreError> reset_device_e2ee_after_rotate(PairingContext& context);

// The enrolled key of a device that exists, completed enrollment and is not
// revoked; none otherwise (a key from the pairing claim alone does not count).
std::optional<std::string> enrolled_device_pubkey(const PairingContext& context, std::string_view device_id);

// ---- client authorization ----

// A plaintext `auth`: true when the credential verifies; the client is then
// authorized as that device. A refused credential marks the client refused.
bool authorize_client(PairingContext& context, std::string_view client_id,
                      std::optional<std::string_view> credential);

// The outcome of a credential already verified (none: refused), recorded as
// `authorize_client` records it; returns whether the client is authorized.
bool record_client_authorization(PairingContext& context, std::string_view client_id,
                                 std::optional<VerifiedDevice> verified);

// An `auth` inside a sealed frame: true only when the credential belongs to
// exactly the device bound to the client's channel.
bool authorize_sealed_client(PairingContext& context, std::string_view client_id,
                             std::optional<std::string_view> credential, std::string_view channel_device_id);

bool is_client_authorized(const PairingContext& context, std::string_view client_id);

// The device the client last authenticated as, or none.
std::optional<std::string> authorized_device_id(const PairingContext& context, std::string_view client_id);

// A local connection its credential admitted at the upgrade (it has no
// gate): authorized in the clear, with no device recorded.
void authorize_unguarded_client(PairingContext& context, std::string_view client_id);

// Removes the client's auth flag, then its device and its admission, then its
// channel, each under its own lock; an unknown id changes nothing. The connection goes on
// (a refusal): the id stays marked as having held a channel, so nothing
// reaches it in the clear.
void forget_client(PairingContext& context, std::string_view client_id);

// The client's connection ended: as forget_client, and the mark of a channel
// taken and its refusal record go too. The id means nothing any more.
void end_client(PairingContext& context, std::string_view client_id);

// Every client's connection ended at once (the relay connection that carried
// them is gone): each as by end_client.
void forget_all_clients(PairingContext& context);

// The client's connection has ended, but messages it sent before are still
// to be carried out (the relay link hands them on behind it): nothing
// addressed to that connection leaves from now on, as after end_client (its
// admission is replaced by one no address holds), while its authorization,
// device and channel stay for those messages until end_client. An id
// without an admission changes nothing.
void detach_client(PairingContext& context, std::string_view client_id);

// ---- what may go to a client ----

// How a daemon message to a client leaves, decided from what the client's
// current connection has proven, never from the absence of a record:
// - Seal: authorized and holding a channel (`keys`);
// - Clear: authorized in the clear, and no channel was ever taken from it on
//   this connection;
// - Drop: anything else (never seen, refused, not yet authorized, its
//   connection ended, or its channel taken away on this connection).
// Reads the channel table before the auth flags: the operations above clear
// the flags first, so a client in the middle of being forgotten is never
// found authorized without its channel.
// A message addressed under an `admission` is dropped too unless that is the
// client's admission now (0, no admission, fits none): a connection that
// later holds the same id does not get what was addressed to the one before.
enum class OutboundRoute { Drop, Clear, Seal };
struct ClientOutbound {
  OutboundRoute route = OutboundRoute::Drop;
  E2eeKeyHandle keys;
  // The admission the message leaves under (Clear and Seal).
  std::uint64_t admission = 0;
};
ClientOutbound client_outbound(const PairingContext& context, std::string_view client_id,
                               std::optional<std::uint64_t> admission = std::nullopt);

// The client's current admission, 0 when it has none.
std::uint64_t client_admission(const PairingContext& context, std::string_view client_id);

// How many admissions have ended in the run: read before a decision above, it
// tells a later look whether any connection ended since (none did while it
// reads the same).
std::uint64_t ended_admissions(const PairingContext& context);

// ---- refusals in the log ----
// A client refused again and again (a phone that keeps sending, a relay that
// floods) is logged for its first refusal, then at most once a minute, that
// line counting the refusals left out since. Across all clients at most a
// few lines a second are written; past that, one line a minute counts the
// lines left out.

inline constexpr std::chrono::seconds kRefusalLogInterval{60};
// Clients whose refusals are remembered at once; past it the idle records go.
inline constexpr std::size_t kRefusalLogClients = 4096;

// Whether this refusal of the client is to be logged now, with how many were
// left out before it; none: leave it out.
std::optional<std::uint64_t> note_client_refusal(PairingContext& context, std::string_view client_id,
                                                 std::chrono::steady_clock::time_point now);

// The client's connection ended: its next refusal is a first one again.
void forget_client_refusals(PairingContext& context, std::string_view client_id);

inline constexpr unsigned kRefusalLinesPerSecond = 5;
inline constexpr std::chrono::seconds kRefusalSummaryInterval{60};

// Whether a refusal line the per-client rule allows may be written now, and
// the count of lines the total bound left out when it is time to tell it.
struct RefusalLine {
  bool write = false;
  std::optional<std::uint64_t> left_out;
};
RefusalLine take_refusal_line(PairingContext& context, std::chrono::steady_clock::time_point now);

// Logs a refusal of the client at WARN when both bounds allow it: `fields`,
// then `unlogged` when this client's refusals were left out since its last
// line. Before it, when due, WARN "client refusal lines left out of the log"
// with `unlogged`, the lines the total bound left out.
void warn_client_refusal(PairingContext& context, std::string_view target, std::string_view message,
                         std::string_view client_id, core::log::Fields fields,
                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// ---- relay pairing waiters ----

// Removes the request's waiter (closing its event channel) and every pairing
// id that points to it; an unknown request id changes nothing.
void drop_relay_pairing_waiter(PairingContext& context, std::string_view request_id);

// ---- the enrollment ceremony's notifier ----

// Becomes the one listener for the next enrollment; the previous listener's
// channel closes.
async::Receiver<E2eeEnrolledNotice> subscribe_e2ee_ceremony(PairingContext& context);

// Empties the slot; its listener's channel closes without an event.
void clear_e2ee_ceremony_subscriber(PairingContext& context);

}  // namespace qv::pairing
