#include "preferences/preferences_file.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>

#include "core/files.h"
#include "json/reader.h"
#include "json/writer.h"

namespace qv::preferences {

namespace fs = std::filesystem;

fs::path preferences_path(const std::optional<fs::path>& data_dir) {
  return data_dir ? *data_dir / kPreferencesFileName : fs::path(kPreferencesFileName);
}

json::Json read_preferences(const std::optional<fs::path>& data_dir) {
  auto text = core::read_file(preferences_path(data_dir));
  if (!text) return json::Json::object();
  auto document = json::parse(*text);
  if (!document) return json::Json::object();
  return std::move(*document);
}

void write_preferences(const std::optional<fs::path>& data_dir, const json::Json& document) {
  if (data_dir && !core::create_private_dir(*data_dir)) return;
  const fs::path path = preferences_path(data_dir);
  // Several owners rewrite this file, possibly at the same moment; each
  // write has a temporary of its own.
  (void)core::atomic_write(path, json::dump_pretty(document));
}

bool update_preferences(const std::optional<fs::path>& data_dir,
                        const std::function<bool(json::Json& document)>& change) {
  static std::mutex file_lock;  // the one process-wide lock over preferences.json
  const std::scoped_lock guard(file_lock);
  json::Json document = json::Json::object();
  auto text = core::read_file(preferences_path(data_dir));
  if (text) {
    auto parsed = json::parse(*text);
    if (!parsed) return false;
    if (parsed->is_object()) document = std::move(*parsed);
  } else if (!text.error().is_not_found()) {
    return false;
  }
  if (change(document)) write_preferences(data_dir, document);
  return true;
}

}  // namespace qv::preferences
