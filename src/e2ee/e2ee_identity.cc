#include "e2ee/e2ee_identity.h"

#include <mutex>
#include <new>
#include <span>
#include <system_error>
#include <tuple>

#include "core/base64.h"
#include "core/files.h"
#include "core/random.h"
#include "core/time.h"
#include "core/utf8.h"
#include "e2ee/key_text.h"
#include "json/codec.h"
#include "json/writer.h"

namespace qv::e2ee {
namespace {

// The record as read; `schema_version` and `created_at` must be there but
// their values are not used.
struct IdentityFileRecord {
  std::uint32_t schema_version = 0;
  std::string secret_key;
  std::string public_key;
  std::string created_at;
};

}  // namespace
}  // namespace qv::e2ee

template <>
struct qv::json::Record<qv::e2ee::IdentityFileRecord> {
  using C = qv::e2ee::IdentityFileRecord;
  static constexpr std::string_view name = "E2eeIdentityFile";
  static constexpr auto fields = std::tuple{req("schema_version", &C::schema_version),
                                            req("secret_key", &C::secret_key),
                                            req("public_key", &C::public_key),
                                            req("created_at", &C::created_at)};
};

namespace qv::e2ee {
namespace {

namespace fs = std::filesystem;

// Texts that hold the secret (the file, its key field) are wiped when done.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  ~WipeOnExit() { core::secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(text_.data()), text_.size())); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& text_;
};

E2eeError io_error(const fs::path& path, std::string cause) {
  return E2eeError{.kind = E2eeError::Kind::IdentityIo, .path = path, .detail = std::move(cause)};
}

E2eeError parse_error(const fs::path& path, std::string cause) {
  return E2eeError{.kind = E2eeError::Kind::IdentityParse, .path = path, .detail = std::move(cause)};
}

// Two mints would write the one temporary file at once.
std::mutex& mint_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::expected<fs::path, E2eeError> e2ee_identity_path(const std::optional<fs::path>& config_dir) {
  if (!config_dir) return std::unexpected(E2eeError{.kind = E2eeError::Kind::NoConfigDir});
  return *config_dir / kE2eeIdentityFileName;
}

core::X25519PublicKey x25519_public_of(const core::SecretKey& secret) {
  auto pub = core::x25519_public_key(secret);
  // Any 32 bytes are a valid secret: OpenSSL fails here only when it cannot allocate.
  if (!pub) throw std::bad_alloc();
  return *pub;
}

std::expected<core::SecretKey, E2eeError> decode_key32(const fs::path& path, std::string_view field,
                                                       std::string_view text) {
  auto key = decode_key_text(text);
  if (!key) return std::unexpected(parse_error(path, std::string(field) + ": " + key.error().message()));
  return std::move(*key);
}

std::string e2ee_identity_file_text(const E2eeIdentity& identity, std::string_view created_at) {
  std::string secret = core::base64url_encode(identity.secret.view());
  WipeOnExit wipe_secret(secret);
  std::string out;
  out.reserve(160 + created_at.size());  // one allocation: no stale copy of the secret is left behind
  out += "{\n  \"schema_version\": 1,\n  \"secret_key\": \"";
  out += secret;
  out += "\",\n  \"public_key\": \"";
  out += core::base64url_encode(identity.public_key);
  out += "\",\n  \"created_at\": ";
  json::append_string(out, created_at);
  out += "\n}";
  return out;
}

std::expected<std::optional<E2eeIdentity>, E2eeError> load_e2ee_identity(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec) {
    // Only a file that plainly does not exist is "no identity": any other
    // failure could hide the identity that phones are enrolled against.
    if (status.type() == fs::file_type::not_found) return std::nullopt;
    return std::unexpected(io_error(path, ec.message()));
  }

  auto bytes = core::read_file(path);
  if (!bytes) {
    if (bytes.error().is_not_found()) return std::nullopt;  // removed since the check
    return std::unexpected(io_error(path, bytes.error().os_text()));
  }
  WipeOnExit wipe_text(*bytes);
  if (!core::is_valid_utf8(*bytes)) return std::unexpected(io_error(path, "stream did not contain valid UTF-8"));

  auto record = json::read_text<IdentityFileRecord>(*bytes);
  if (!record) return std::unexpected(parse_error(path, record.error().text()));
  WipeOnExit wipe_field(record->secret_key);

  auto secret = decode_key32(path, "secret_key", record->secret_key);
  if (!secret) return std::unexpected(std::move(secret.error()));
  auto stored_public = decode_key32(path, "public_key", record->public_key);
  if (!stored_public) return std::unexpected(std::move(stored_public.error()));

  E2eeIdentity identity{.secret = std::move(*secret), .public_key = {}};
  identity.public_key = x25519_public_of(identity.secret);
  if (!core::constant_time_equal(identity.public_key, stored_public->view())) {
    return std::unexpected(E2eeError{.kind = E2eeError::Kind::IdentityInconsistent, .path = path});
  }
  return identity;
}

std::expected<E2eeIdentity, E2eeError> mint_e2ee_identity(const fs::path& path) {
  std::lock_guard lock(mint_mutex());
  E2eeIdentity identity;
  core::fill_random(identity.secret.mutable_bytes());
  identity.public_key = x25519_public_of(identity.secret);

  std::string text = e2ee_identity_file_text(identity, core::now_rfc3339());
  WipeOnExit wipe_text(text);

  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto made = core::create_private_dir(parent); !made) {
      return std::unexpected(io_error(parent, made.error().os_text()));
    }
  }
  if (auto written = core::atomic_write(path, text); !written) {
    return std::unexpected(io_error(written.error().path, written.error().os_text()));
  }
  return identity;
}

}  // namespace qv::e2ee
