#include "client/refusal.h"

#include <array>

#include "client/client_handler.h"
#include "core/log.h"
#include "outbound/client_senders.h"
#include "pairing/pairing_context.h"

namespace qv::client {
namespace {

using enum protocol::E2eeErrorReason;

// Indexed by Refusal.
constexpr std::array<RefusalRow, 10> kRows = {{
    {"nested e2ee frame inside enc; closing", BadHandshake, "e2ee_bad_handshake", true},
    {"e2ee client credential refused; closing", std::nullopt, "unauthorized", true},
    {"sealed rest_request before auth; closing", std::nullopt, "unauthorized", false},
    {"enc frame without a handshake; closing", DecryptFailed, "e2ee_decrypt_failed", true},
    {"e2ee open failed; closing", DecryptFailed, "e2ee_decrypt_failed", true},
    {"plaintext message on an e2ee channel; closing", PlaintextRefused, "e2ee_plaintext_refused", true},
    {"plaintext auth for an e2ee-enrolled device refused; closing", PlaintextRefused, "e2ee_plaintext_refused",
     true},
    {"plaintext rest_request refused; closing", PlaintextRefused, "e2ee_plaintext_refused", false},
    {"relay client message before/without auth; closing", std::nullopt, "unauthorized", false},
    {"relay client credential refused; closing", std::nullopt, "unauthorized", false},
}};

}  // namespace

const RefusalRow& refusal_row(Refusal refusal) { return kRows[static_cast<std::size_t>(refusal)]; }

void refuse_client(outbound::RelayOutbound& sink, pairing::PairingContext& pairing, std::string_view client_id,
                   Refusal refusal) {
  const RefusalRow& row = refusal_row(refusal);
  pairing::warn_client_refusal(pairing, kLogTarget, row.log, client_id, {{"client_id", client_id}});
  if (row.reply) outbound::send_admission_reply(sink, client_id, protocol::to_client::E2eeError{*row.reply});
  outbound::send_close_client(sink, client_id, row.close_reason);
  if (row.forget) pairing::forget_client(pairing, client_id);
}

}  // namespace qv::client
