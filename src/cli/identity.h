// The daemon's routing identity: flag or environment override, else
// daemon_identity.json in the data directory, minted on first run.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qv::cli {

// The content of daemon_identity.json.
struct IdentityFile {
  std::uint32_t schema_version = 1;
  std::string daemon_id;
  std::string created_at;
};

enum class IdentitySource { FlagOverride, EnvOverride, Loaded, Minted };

struct ResolvedIdentity {
  std::string daemon_id;
  IdentitySource source;
};

struct IdentityError {
  enum class Kind { NoConfigDir, EmptyOverride, Io, Parse };
  Kind kind;
  std::filesystem::path path;  // Io, Parse
  std::string detail;          // the option name (EmptyOverride), system error text (Io), reason (Parse)

  std::string message() const;
};

inline constexpr char kIdentityFileName[] = "daemon_identity.json";

// "qv-" and the 32 lower-case hex digits of a random version-4 UUID.
std::string mint_daemon_id();

// The file's written form: two-space indented keys in declaration order and
// no newline after the closing brace.
std::string serialize_identity_file(const IdentityFile& file);

// Resolves the identity; may create the data directory (0700) and write the
// identity file (0600). Never mints over a file it cannot query or read.
std::expected<ResolvedIdentity, IdentityError> load_or_create_identity(
    const std::optional<std::string>& flag_daemon_id,
    const std::optional<std::string>& env_daemon_id);

// Reads QUILLVANE_DAEMON_ID, resolves, logs the outcome (target "quillvane")
// and, on failure, prints "error: ..." on standard error and returns nothing.
std::optional<std::string> resolve_daemon_identity(const std::optional<std::string>& flag_daemon_id);

}  // namespace qv::cli
