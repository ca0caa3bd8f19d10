#include "records/file_names.h"

#include "core/env.h"

namespace qv::records {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMetaPrefix = "meta-";
constexpr std::string_view kMetaSuffix = ".json";

}  // namespace

bool is_storable_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<fs::path> session_meta_path(const fs::path& sessions_dir, std::string_view id) {
  if (!is_storable_id(id)) return std::nullopt;
  return sessions_dir / (std::string(kMetaPrefix) + std::string(id) + std::string(kMetaSuffix));
}

std::optional<fs::path> session_log_path(const fs::path& sessions_dir, std::string_view id) {
  if (!is_storable_id(id)) return std::nullopt;
  return sessions_dir / session_log_file_name(id);
}

std::string session_log_file_name(std::string_view id) { return "log-" + std::string(id) + ".jsonl"; }

std::optional<std::string> meta_file_id(std::string_view name) {
  if (name.size() <= kMetaPrefix.size() + kMetaSuffix.size()) return std::nullopt;
  if (!name.starts_with(kMetaPrefix) || !name.ends_with(kMetaSuffix)) return std::nullopt;
  std::string_view id = name.substr(kMetaPrefix.size(), name.size() - kMetaPrefix.size() - kMetaSuffix.size());
  if (!is_storable_id(id)) return std::nullopt;
  return std::string(id);
}

fs::path resolve_sessions_dir(const std::optional<fs::path>& config_dir) {
  if (auto raw = core::env_raw("QUILLVANE_DM_SESSIONS_DIR")) return fs::path(*raw);
  if (config_dir) return *config_dir / "sessions";
  return fs::path(".") / "sessions";
}

}  // namespace qv::records
