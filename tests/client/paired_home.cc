#include "client/paired_home.h"

#include <stdexcept>
#include <type_traits>

#include "core/base64.h"
#include "e2ee/e2ee_identity.h"
#include "pairing/pairing_store.h"

namespace qv::client::testing {
namespace {

// Set-up failures end the test with the step that failed.
template <class Expected>
auto value_or_throw(Expected result, const char* what) {
  if (!result) throw std::runtime_error(std::string("paired home: ") + what + " failed");
  if constexpr (!std::is_void_v<typename Expected::value_type>) return std::move(*result);
}

PairedPhone mint(pairing::PairingStore& store, const char* name) {
  auto minted = value_or_throw(
      pairing::mint_device_credential(store, pairing::ProfileType::Relay, name, std::nullopt), "mint");
  return PairedPhone{minted.device.device_id, minted.credential};
}

json::Json phone_json(const PairedPhone& phone) {
  return json::Json{{"device_id", phone.device_id}, {"credential", phone.credential}};
}

}  // namespace

json::Json PairedHome::to_json() const {
  json::Json enrolled_json = phone_json(enrolled);
  enrolled_json["static_secret"] = core::base64url_encode(enrolled_static.secret.view());
  return json::Json{{"plain", phone_json(plain)},
                    {"other", phone_json(other)},
                    {"revoked", phone_json(revoked)},
                    {"enrolled", std::move(enrolled_json)},
                    {"identity_public", core::base64url_encode(identity_public)}};
}

PairedHome write_paired_home(const std::filesystem::path& config_dir) {
  PairedHome home;
  auto identity = value_or_throw(
      e2ee::mint_e2ee_identity(config_dir / e2ee::kE2eeIdentityFileName), "identity");
  home.identity_public = identity.public_key;
  home.enrolled_static = value_or_throw(core::x25519_generate(), "key pair");

  auto store = value_or_throw(pairing::open_pairing_store(config_dir), "store");
  home.plain = mint(store, "plain phone");
  home.other = mint(store, "other phone");
  home.revoked = mint(store, "revoked phone");
  home.enrolled = mint(store, "enrolled phone");
  store.devices[2].revoked = true;
  value_or_throw(pairing::save_pairing_store(store), "save");
  value_or_throw(pairing::enable_device_e2ee(store, home.enrolled.device_id,
                                             core::base64url_encode(home.enrolled_static.public_key)),
                 "enroll");
  return home;
}

}  // namespace qv::client::testing
