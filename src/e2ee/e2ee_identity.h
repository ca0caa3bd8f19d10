// The daemon's long-term X25519 key pair, kept in e2ee_identity.json in the
// data directory and read from there at every use: nothing of it stays in
// memory between uses. A file that exists but cannot be read or trusted is
// never replaced here; only an explicit mint (first ceremony, rotation) writes.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/secret.h"
#include "core/x25519.h"
#include "e2ee/e2ee_error.h"

namespace qv::e2ee {

struct E2eeIdentity {
  core::SecretKey secret;            // as drawn and stored, not clamped; wiped on release
  core::X25519PublicKey public_key;  // X25519(secret, 9)
};

inline constexpr char kE2eeIdentityFileName[] = "e2ee_identity.json";

// `config_dir`/e2ee_identity.json; NoConfigDir without a data directory.
std::expected<std::filesystem::path, E2eeError> e2ee_identity_path(
    const std::optional<std::filesystem::path>& config_dir);

// The identity in the file, or none when the file does not exist (nothing is
// created). Any other failure to reach or read it, text that is not UTF-8
// included, is IdentityIo; a file that is not an identity record is
// IdentityParse; a public key that is not the secret's is IdentityInconsistent.
// Reads synchronously; changes nothing on disk.
std::expected<std::optional<E2eeIdentity>, E2eeError> load_e2ee_identity(const std::filesystem::path& path);

// Draws a new identity and writes it over any existing file (0600, through
// a temporary of its own and a rename; a missing data directory is created
// 0700). Mints of one process run one at a time.
std::expected<E2eeIdentity, E2eeError> mint_e2ee_identity(const std::filesystem::path& path);

// One key field of the file: 32 bytes, or IdentityParse whose text begins
// with the field name and a colon.
std::expected<core::SecretKey, E2eeError> decode_key32(const std::filesystem::path& path, std::string_view field,
                                                       std::string_view text);

// X25519(secret, 9), the secret clamped as RFC 7748 prescribes.
core::X25519PublicKey x25519_public_of(const core::SecretKey& secret);

// The file's written form: keys schema_version, secret_key, public_key,
// created_at, two-space indented, no line break after the closing brace.
std::string e2ee_identity_file_text(const E2eeIdentity& identity, std::string_view created_at);

}  // namespace qv::e2ee
