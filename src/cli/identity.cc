#include "cli/identity.h"

#include <cstdio>
#include <system_error>

#include "cli/config_dir.h"
#include "cli/log_target.h"
#include "core/env.h"
#include "core/files.h"
#include "core/log.h"
#include "core/time.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "json/codec.h"
#include "json/writer.h"

template <>
struct qv::json::Record<qv::cli::IdentityFile> {
  using C = qv::cli::IdentityFile;
  static constexpr std::string_view name = "IdentityFile";
  static constexpr auto fields = std::tuple{req("schema_version", &C::schema_version),
                                            req("daemon_id", &C::daemon_id),
                                            req("created_at", &C::created_at)};
};

namespace qv::cli {
namespace {

IdentityError io_error(const std::filesystem::path& path, std::string text) {
  return IdentityError{IdentityError::Kind::Io, path, std::move(text)};
}

IdentityError parse_error(const std::filesystem::path& path, std::string reason) {
  return IdentityError{IdentityError::Kind::Parse, path, std::move(reason)};
}

std::expected<ResolvedIdentity, IdentityError> load_identity(const std::filesystem::path& file) {
  auto bytes = core::read_file(file);
  if (!bytes) return std::unexpected(io_error(file, bytes.error().os_text()));
  if (!core::is_valid_utf8(*bytes)) {
    return std::unexpected(io_error(file, "stream did not contain valid UTF-8"));
  }
  auto parsed = json::read_text<IdentityFile>(*bytes);
  if (!parsed) return std::unexpected(parse_error(file, parsed.error().text()));
  std::string_view id = core::trim_unicode_whitespace(parsed->daemon_id);
  if (id.empty()) return std::unexpected(parse_error(file, "daemon_id is empty"));
  return ResolvedIdentity{std::string(id), IdentitySource::Loaded};
}

std::expected<ResolvedIdentity, IdentityError> mint_identity(const std::filesystem::path& dir,
                                                             const std::filesystem::path& file) {
  IdentityFile content{.schema_version = 1, .daemon_id = mint_daemon_id(),
                       .created_at = core::now_rfc3339()};
  if (auto made = core::create_private_dir(dir); !made) {
    return std::unexpected(io_error(dir, made.error().os_text()));
  }
  if (auto written = core::atomic_write(file, serialize_identity_file(content)); !written) {
    return std::unexpected(io_error(written.error().path, written.error().os_text()));
  }
  return ResolvedIdentity{std::move(content.daemon_id), IdentitySource::Minted};
}

}  // namespace

std::string IdentityError::message() const {
  switch (kind) {
    case Kind::NoConfigDir: return "could not resolve a config directory";
    case Kind::EmptyOverride:
      return detail + " was empty; supply a non-blank daemon id or omit it";
    case Kind::Io: return "daemon identity io error at " + path.string() + ": " + detail;
    case Kind::Parse:
      return "daemon identity parse error at " + path.string() + " (" + detail +
             "); refusing to regenerate (delete the file to reset this daemon's routing id and "
             "re-pair)";
  }
  return {};
}

std::string mint_daemon_id() { return "qv-" + core::new_uuid_v4_simple(); }

std::string serialize_identity_file(const IdentityFile& file) {
  return "{\n  \"schema_version\": " + std::to_string(file.schema_version) +
         ",\n  \"daemon_id\": " + json::dump(json::Json(file.daemon_id)) +
         ",\n  \"created_at\": " + json::dump(json::Json(file.created_at)) + "\n}";
}

std::expected<ResolvedIdentity, IdentityError> load_or_create_identity(
    const std::optional<std::string>& flag_daemon_id,
    const std::optional<std::string>& env_daemon_id) {
  std::optional<std::filesystem::path> dir = config_dir();
  if (!dir) return std::unexpected(IdentityError{IdentityError::Kind::NoConfigDir, {}, {}});
  const std::filesystem::path file = *dir / kIdentityFileName;

  if (flag_daemon_id) {
    std::string_view id = core::trim_unicode_whitespace(*flag_daemon_id);
    if (id.empty()) {
      return std::unexpected(IdentityError{IdentityError::Kind::EmptyOverride, {}, "--daemon-id"});
    }
    return ResolvedIdentity{std::string(id), IdentitySource::FlagOverride};
  }
  if (env_daemon_id) {
    std::string_view id = core::trim_unicode_whitespace(*env_daemon_id);
    if (!id.empty()) return ResolvedIdentity{std::string(id), IdentitySource::EnvOverride};
  }

  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(file, ec);
  if (!ec) return load_identity(file);
  // Only a file that is plainly absent may be minted: any other failure could
  // hide an identity that phones are paired to.
  if (status.type() != std::filesystem::file_type::not_found) {
    return std::unexpected(io_error(file, ec.message()));
  }
  return mint_identity(*dir, file);
}

std::optional<std::string> resolve_daemon_identity(const std::optional<std::string>& flag_daemon_id) {
  auto resolved = load_or_create_identity(flag_daemon_id, core::env_var("QUILLVANE_DAEMON_ID"));
  if (!resolved) {
    const std::string text = resolved.error().message();
    core::log::error(kLogTarget, "could not resolve daemon routing identity", {{"error", text}});
    std::fprintf(stderr, "error: %s\n", text.c_str());
    std::fflush(stderr);
    return std::nullopt;
  }
  switch (resolved->source) {
    case IdentitySource::FlagOverride:
    case IdentitySource::EnvOverride:
      core::log::warn(kLogTarget,
                      "using an explicit daemon_id override (not the persisted identity); keeping "
                      "it stable across restarts is the operator's responsibility",
                      {{"daemon_id", resolved->daemon_id}});
      break;
    case IdentitySource::Loaded:
      core::log::info(kLogTarget, "loaded persisted routing identity",
                      {{"daemon_id", resolved->daemon_id}});
      break;
    case IdentitySource::Minted:
      core::log::info(kLogTarget,
                      "minted a stable random routing identity (persisted to daemon_identity.json)",
                      {{"daemon_id", resolved->daemon_id}});
      break;
  }
  return std::move(resolved->daemon_id);
}

}  // namespace qv::cli
