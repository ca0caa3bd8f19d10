#include "control/e2ee_commands.h"

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/channel.h"
#include "async/sleep.h"
#include "core/base64.h"
#include "core/hex.h"
#include "core/log.h"
#include "core/time.h"
#include "e2ee/e2ee_identity.h"
#include "pairing/link_payload.h"
#include "pairing/pairing_context.h"

namespace qv::control {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
namespace we = protocol::wire_event;

async::Task<void> rotate(ControlConnection& connection, const e2ee::E2eeContext& context) {
  auto minted = e2ee::mint_e2ee_identity(context.identity_path);
  if (!minted) {
    core::log::error(kControlLogTarget, "e2ee identity rotation failed", {{"error", minted.error().message()}});
    co_await connection.write_error("e2ee_rotate_failed");
    co_return;
  }
  e2ee::cancel_e2ee_enrollment(context);
  pairing::clear_e2ee_ceremony_subscriber(*context.pairing);
  auto reset = pairing::reset_device_e2ee_after_rotate(*context.pairing);
  if (!reset) {
    // After a restart the stored enrollments would come back against the new
    // identity, and those phones could no longer open a channel.
    core::log::error(kControlLogTarget, "e2ee identity rotation failed", {{"error", reset.error().message()}});
    co_await connection.write_error("e2ee_rotate_failed");
    co_return;
  }
  core::log::info(kControlLogTarget, "e2ee identity rotated; every E2EE phone must re-enroll",
                  {{"reset_devices", static_cast<std::uint64_t>(*reset)}});
  protocol::WireEvent rotated = we::E2eeRotated{};
  co_await connection.write_event(std::move(rotated));
}

// The identity a ceremony enrolls against, minted when there is no file yet.
std::expected<e2ee::E2eeIdentity, e2ee::E2eeError> ceremony_identity(const e2ee::E2eeContext& context) {
  auto loaded = e2ee::load_e2ee_identity(context.identity_path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (*loaded) return std::move(**loaded);
  return e2ee::mint_e2ee_identity(context.identity_path);
}

async::Task<void> run_ceremony(ControlConnection& connection, const e2ee::E2eeContext& context,
                               std::chrono::steady_clock::duration wait) {
  auto identity = ceremony_identity(context);
  if (!identity) {
    core::log::error(kControlLogTarget, "e2ee identity unavailable; refusing ceremony",
                     {{"error", identity.error().message()}});
    co_await connection.write_error("e2ee_identity");
    co_return;
  }
  async::Receiver<pairing::E2eeEnrolledNotice> notices = pairing::subscribe_e2ee_ceremony(*context.pairing);
  std::string payload_b64;
  {
    const core::SecretKey secret = e2ee::open_e2ee_enrollment(context);
    payload_b64 = pairing::encode_e2ee_enroll_payload(pairing::new_e2ee_enroll_payload(identity->public_key, secret.view()));
  }
  protocol::WireEvent ready = we::E2eeReady{
      .payload_b64 = payload_b64,
      .url = pairing::e2ee_enroll_link(payload_b64),
      .daemon_pub_b64 = core::base64url_encode(identity->public_key),
      .expires_at = core::format_rfc3339(std::chrono::system_clock::now() + e2ee::kEnrollmentWindow),
  };
  if (!co_await connection.write_event(std::move(ready))) co_return;

  // A notice, the end of the subscription (another ceremony or a rotation),
  // any sign of the tool, or the end of the wait.
  auto outcome = co_await (notices.ready() || connection.read_line() || async::sleep_for(wait));
  if (outcome.index() == 1) co_return;
  // Events are built before the await: g++ 12 mishandles a temporary
  // converted into the argument across a co_await.
  if (outcome.index() == 2) {
    protocol::WireEvent expired = we::Expired{"ttl"};
    co_await connection.write_event(std::move(expired));
    co_return;
  }
  auto notice = notices.try_recv();
  if (!notice) co_return;
  protocol::WireEvent enrolled = we::E2eeEnrolled{std::move(notice->device_name), std::move(notice->fingerprint)};
  co_await connection.write_event(std::move(enrolled));
}

}  // namespace

bool is_e2ee_command(std::string_view cmd) { return cmd == "e2ee" || cmd == "e2ee_status" || cmd == "e2ee_rotate"; }

std::string identity_fingerprint(const e2ee::E2eeIdentity& identity) {
  return core::to_hex(core::ByteView(identity.public_key).first(8));
}

protocol::WireEvent e2ee_status_event(const e2ee::E2eeContext& context) {
  we::E2eeStatus status;
  auto identity = e2ee::load_e2ee_identity(context.identity_path);
  if (!identity) {
    core::log::warn(kControlLogTarget, "e2ee identity unreadable for status", {{"error", identity.error().message()}});
  } else if (*identity) {
    status.identity_fingerprint = identity_fingerprint(**identity);
  }
  for (const pairing::PairedDevice& device : pairing::list_paired_devices(*context.pairing)) {
    if (device.revoked) continue;
    status.devices.push_back({device.device_id, device.device_name, device.e2ee});
  }
  return status;
}

async::Task<void> handle_e2ee_cmd(std::string_view cmd, ControlConnection& connection,
                                  const e2ee::SharedE2eeContext& e2ee, std::chrono::steady_clock::duration ceremony_wait) {
  if (!e2ee) {
    co_await connection.write_error("e2ee_unavailable");
  } else if (cmd == "e2ee_status") {
    protocol::WireEvent status = e2ee_status_event(*e2ee);
    co_await connection.write_event(std::move(status));
  } else if (cmd == "e2ee_rotate") {
    co_await rotate(connection, *e2ee);
  } else {
    co_await run_ceremony(connection, *e2ee, ceremony_wait);
  }
}

}  // namespace qv::control
