#include "cli/dead_writer_temporaries.h"

#include <unistd.h>

#include <string>
#include <system_error>

#include "cli/log_target.h"
#include "core/files.h"
#include "core/log.h"
#include "records/file_names.h"
#include "service/process_tools.h"

namespace qv::cli {

namespace fs = std::filesystem;

namespace {

bool is_dead_writers(const fs::directory_entry& entry) {
  const auto pid = core::writer_temporary_pid(entry.path().filename().string());
  if (!pid) return false;
  std::error_code ec;
  if (!fs::is_regular_file(entry.symlink_status(ec)) || ec) return false;
  return *pid == ::getpid() || !service::is_process_alive(*pid);
}

}  // namespace

std::size_t remove_dead_writer_temporaries(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code list_error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, list_error)) {
    if (!is_dead_writers(entry)) continue;
    std::error_code ec;
    if (fs::remove(entry.path(), ec)) {
      ++removed;
    } else if (ec) {
      core::log::warn(kLogTarget, "temporary file of a writer that ended not removed",
                      {{"path", entry.path().string()}, {"error", ec.message()}});
    }
  }
  return removed;
}

void sweep_dead_writer_temporaries(const std::optional<fs::path>& data_dir) {
  if (!data_dir) return;
  for (const fs::path& folder : {*data_dir, records::resolve_sessions_dir(data_dir)}) {
    if (const std::size_t removed = remove_dead_writer_temporaries(folder); removed > 0) {
      core::log::info(kLogTarget, "removed temporary files left by writers that ended",
                      {{"folder", folder.string()}, {"count", removed}});
    }
  }
}

}  // namespace qv::cli
